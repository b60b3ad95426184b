#include "sdk/http/ServiceAnswer.h"

#include <cpprest/json.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "sdk/base/Utf8.h"
#include "sdk/http/CheckedNumber.h"
#include "sdk/http/ResultText.h"

namespace sdk {
namespace {

void logAt(log::Severity severity, const std::string& text) {
    if (log::isEnabled(severity)) log::Line(severity) << "    " << text;
}

const char* payloadKindText(PayloadKind kind) {
    switch (kind) {
        case PayloadKind::array:
            return "an array";
        case PayloadKind::text:
            return "a text";
        case PayloadKind::object:
            return "an object";
        case PayloadKind::none:
            break;
    }
    return "present";
}

bool isKind(const web::json::value& value, PayloadKind kind) {
    switch (kind) {
        case PayloadKind::array:
            return value.is_array();
        case PayloadKind::object:
            return value.is_object();
        case PayloadKind::text:
            return value.is_string();
        case PayloadKind::none:
            break;
    }
    return true;
}

// A rejected result text as a number, the way the platform writes them ("401", " -7", "12abc"):
// leading blanks and one sign, then at least one digit; what follows the digits is ignored. A text
// without leading digits, or a number outside 32 bits, throws: the answer fails as an exception
// rather than reporting a service code it never sent. The texts stay out of the exception: they are
// the service's body.
int resultTextNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
        throw std::invalid_argument("result text is not a number");
    }
    // Past the 32-bit range the digits only need to stay there: the value stops growing at the cap.
    constexpr std::int64_t cap = std::int64_t{1} << 40;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value < cap) value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range("result text is beyond 32 bits");
    }
    return static_cast<int>(value);
}

// The log name of a missing code: the platform's logs say "code" for the text result and "res_code".
std::string missingCodeLog(const ServiceOperation& operation) {
    const std::string key = operation.codeKey;
    const std::string name = (operation.codeRule == CodeRule::resultText || key == "res_code") ? "code" : key;
    return "response " + name + " is null or not integer or not exists";
}

}  // namespace

// A code beyond 64 bits is not stored as an integer by the parser: it counts as "not integer".
std::optional<long long> ServiceAnswer::integerCode(const web::json::value& envelope, const char* key) {
    if (!envelope.has_field(key)) return std::nullopt;
    const web::json::value& code = envelope.at(key);
    if (!code.is_integer()) return std::nullopt;
    const web::json::number& n = code.as_number();
    if (n.is_int64()) return n.to_int64();
    // Above the signed 64-bit range: only its comparison and its saturated report matter.
    return std::numeric_limits<long long>::max();
}

OrlixPCError ServiceAnswer::error(const ServiceOperation& operation, int result, int externalError) noexcept {
    OrlixPCError record{};
    record.functionType = operation.functionType;
    record.result = result;
    record.message = result == ORLIX_PC_RESULT_EXCEPTION ? restExceptionMessage(operation.client->restName)
                                                         : resultMessage(result);
    record.externalError = externalError;
    return record;
}

namespace {

// The envelope checks shared by handle and handleTagged: either a failure record, or the payload the
// parser is to get, or neither (no closure for this answer).
struct Judgement {
    std::optional<OrlixPCError> failed;
    std::optional<web::json::value> payload;
};

Judgement judge(const ServiceOperation& operation, const HttpResponse& response) {
    const ServiceClient& client = *operation.client;
    Judgement out;
    LOG_DEBUG << "    -" << client.logWord << " rest: response is " << response.status;
    if (response.status != 200) {
        out.failed = ServiceAnswer::error(operation, client.httpErrorCode, response.status);
        return out;
    }
    // The JSON parser does not check the encoding of what it reads; every text a record gets must be
    // UTF-8.
    if (!Util::isValidUtf8(response.body)) throw std::runtime_error("response body is not valid UTF-8");
    web::json::value envelope = web::json::value::parse(response.body);

    const auto responseError = [&](int external) {
        return ServiceAnswer::error(operation, client.responseErrorCode, external);
    };

    if (operation.codeRule == CodeRule::resultText) {
        if (!envelope.has_field(operation.codeKey) || envelope.at(operation.codeKey).is_null()) {
            logAt(operation.envelopeSeverity, missingCodeLog(operation));
            out.failed = responseError(0);
            return out;
        }
        // Another JSON type throws: the answer fails as an exception.
        const std::string text = Util::sanitizeUtf8(envelope.at(operation.codeKey).as_string());
        const std::string expected = operation.expectedText != nullptr ? operation.expectedText : "";
        if (text != expected) {
            logAt(operation.envelopeSeverity, std::string(operation.codeKey) + " " + text.substr(0, 256));
            out.failed = responseError(resultTextNumber(text));
            return out;
        }
    } else {
        const std::optional<long long> code = ServiceAnswer::integerCode(envelope, operation.codeKey);
        if (!code) {
            logAt(operation.envelopeSeverity, missingCodeLog(operation));
            out.failed = responseError(0);
            return out;
        }
        if (*code != operation.expectedCode) {
            logAt(operation.envelopeSeverity, std::string(operation.codeKey) + " " + std::to_string(*code));
            out.failed = responseError(saturatingCast<int>(static_cast<std::int64_t>(*code)));
            return out;
        }
    }

    if (operation.payload == PayloadKind::none) {
        LOG_INFO << "    " << operation.parseLog;
        out.payload = web::json::value::null();
        return out;
    }

    const bool hasValue = envelope.has_field(operation.valueKey);
    if (hasValue && envelope.at(operation.valueKey).is_null()) {
        const std::string name = operation.codeRule == CodeRule::documentCode ? operation.valueKey : "value";
        logAt(operation.envelopeSeverity, "response " + name + " is null ");
        out.failed = responseError(0);
        return out;
    }
    if (hasValue && isKind(envelope.at(operation.valueKey), operation.payload)) {
        if (operation.parseLog != nullptr) {
            LOG_INFO << "    " << operation.parseLog;
        }
        if (operation.codeRule == CodeRule::documentCode) {
            out.payload = std::move(envelope);
        } else {
            // Moved out of the envelope, which goes: a large payload is not held twice.
            out.payload = std::move(envelope.at(operation.valueKey));
        }
        return out;
    }
    if (operation.onMissingPayload == MissingPayload::noClosure) return out;
    // A good code without a usable payload still answers the request, so the game is never left
    // waiting for a callback that cannot come.
    logAt(operation.envelopeSeverity, std::string("response ") + operation.valueKey +
                                          " is not exists or not " + payloadKindText(operation.payload));
    out.failed = responseError(0);
    return out;
}

template <class Parse>
void handleWith(const ServiceOperation& operation, const HttpResponse& response,
                const std::exception_ptr& failure, const Parse& parse, const ErrorClosure& onError) noexcept {
    const ServiceClient& client = *operation.client;
    try {
        std::optional<OrlixPCError> failed;
        Delivery delivery;
        try {
            if (failure) std::rethrow_exception(failure);
            Judgement judgement = judge(operation, response);
            if (judgement.failed) {
                failed = judgement.failed;
            } else if (judgement.payload) {
                delivery = parse(*judgement.payload);
            }
        } catch (const std::exception& e) {
            LOG_ERROR << "    " << client.restName << " exception: " << e.what();
            failed = ServiceAnswer::error(operation, ORLIX_PC_RESULT_EXCEPTION, 0);
        } catch (...) {
            LOG_ERROR << "    " << client.restName << " exception ";
            failed = ServiceAnswer::error(operation, ORLIX_PC_RESULT_EXCEPTION, 0);
        }

        // Outside the try above: a closure that throws must not turn a delivered result into a
        // second (error) callback.
        try {
            if (failed) {
                if (onError) {
                    onError(*failed);
                } else {
                    LOG_ERROR << "    " << client.restName << ": no error closure for a failed answer";
                }
            } else if (delivery) {
                delivery();
            }
        } catch (const std::exception& e) {
            LOG_ERROR << "    " << client.restName << " result closure threw: " << e.what();
        } catch (...) {
            LOG_ERROR << "    " << client.restName << " result closure threw";
        }
    } catch (...) {
        // Only logging can have failed here (memory exhausted); nothing may reach the worker thread.
    }
}

}  // namespace

void ServiceAnswer::handle(const ServiceOperation& operation, const HttpResponse& response,
                           const std::exception_ptr& failure, const PayloadParser& parse,
                           const ErrorClosure& onError) noexcept {
    handleWith(
        operation, response, failure,
        [&](const web::json::value& payload) { return parse ? parse(payload) : Delivery(); }, onError);
}

void ServiceAnswer::handleTagged(const ServiceOperation& operation, const HttpResponse& response,
                                 const std::exception_ptr& failure, const std::string& tag,
                                 const TaggedPayloadParser& parse, const ErrorClosure& onError) noexcept {
    handleWith(
        operation, response, failure,
        [&](const web::json::value& payload) { return parse ? parse(payload, tag) : Delivery(); }, onError);
}

}  // namespace sdk
