#include "sdk/services/ServiceAnswer.h"

#include <cpprest/json.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "sdk/core/ResultText.h"
#include "sdk/foundation/Utf8.h"
#include "sdk/services/CheckedNumber.h"

namespace sdk {
namespace {

void logAt(log::Severity severity, const std::string& text) {
    if (log::isEnabled(severity)) log::Line(severity) << "    " << text;
}

const char* payloadKindText(PayloadKind kind) {
    return kind == PayloadKind::array ? "an array" : "an object";
}

bool isKind(const web::json::value& value, PayloadKind kind) {
    return kind == PayloadKind::array ? value.is_array() : value.is_object();
}

// The envelope's code: a JSON number stored as an integer (no fraction, no exponent), else nothing.
// A code beyond 64 bits is not stored as an integer and so counts as "not integer".
std::optional<long long> integerCode(const web::json::value& envelope, const char* key) {
    if (!envelope.has_field(key)) return std::nullopt;
    const web::json::value& code = envelope.at(key);
    if (!code.is_integer()) return std::nullopt;
    const web::json::number& n = code.as_number();
    if (n.is_int64()) return n.to_int64();
    // Above the signed 64-bit range: only its comparison and its saturated report matter.
    return std::numeric_limits<long long>::max();
}

}  // namespace

OrlixPCError ServiceAnswer::error(const ServiceOperation& operation, int result, int externalError) noexcept {
    OrlixPCError record{};
    record.functionType = operation.functionType;
    record.result = result;
    record.message = result == ORLIX_PC_RESULT_EXCEPTION ? restExceptionMessage(operation.client->restName)
                                                         : resultMessage(result);
    record.externalError = externalError;
    return record;
}

void ServiceAnswer::handle(const ServiceOperation& operation, const HttpResponse& response,
                           const std::exception_ptr& failure, const PayloadParser& parse,
                           const ErrorClosure& onError) noexcept {
    const ServiceClient& client = *operation.client;
    try {
        std::optional<OrlixPCError> failed;
        Delivery delivery;
        try {
            if (failure) std::rethrow_exception(failure);
            LOG_DEBUG << "    -" << client.logWord << " rest: response is " << response.status;
            if (response.status != 200) {
                failed = error(operation, client.httpErrorCode, response.status);
            } else {
                // The JSON parser does not check the encoding of what it reads; every text a record
                // gets must be UTF-8.
                if (!Util::isValidUtf8(response.body)) throw std::runtime_error("response body is not valid UTF-8");
                const web::json::value envelope = web::json::value::parse(response.body);
                const std::optional<long long> code = integerCode(envelope, operation.codeKey);
                const bool hasValue = envelope.has_field(operation.valueKey);
                if (!code) {
                    logAt(operation.envelopeSeverity, "response code is null or not integer or not exists");
                    failed = error(operation, client.responseErrorCode, 0);
                } else if (*code != operation.expectedCode) {
                    logAt(operation.envelopeSeverity, "code " + std::to_string(*code));
                    failed = error(operation, client.responseErrorCode, saturatingCast<int>(static_cast<std::int64_t>(*code)));
                } else if (hasValue && envelope.at(operation.valueKey).is_null()) {
                    logAt(operation.envelopeSeverity, "response value is null ");
                    failed = error(operation, client.responseErrorCode, 0);
                } else if (hasValue && isKind(envelope.at(operation.valueKey), operation.payload)) {
                    LOG_INFO << "    " << operation.parseLog;
                    const web::json::value payload = envelope.at(operation.valueKey);
                    delivery = parse(payload);
                } else {
                    // A good code without a usable payload still answers the request, so the game
                    // is never left waiting for a callback that cannot come.
                    logAt(operation.envelopeSeverity, std::string("response value is not exists or not ") +
                                                          payloadKindText(operation.payload));
                    failed = error(operation, client.responseErrorCode, 0);
                }
            }
        } catch (const std::exception& e) {
            LOG_ERROR << "    " << client.restName << " exception: " << e.what();
            failed = error(operation, ORLIX_PC_RESULT_EXCEPTION, 0);
        } catch (...) {
            LOG_ERROR << "    " << client.restName << " exception ";
            failed = error(operation, ORLIX_PC_RESULT_EXCEPTION, 0);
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

}  // namespace sdk
