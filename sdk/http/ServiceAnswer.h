#pragma once
// How every REST client examines an answer. Each client describes itself once (ServiceClient) and
// each of its operations once (ServiceOperation); ServiceAnswer::handle does the rest, in one order
// for all of them:
//
//   transport failure            -> {type, 900, "<Rest> exception", 0}
//   HTTP status other than 200   -> {type, http-error code, "<X> call api http(s) error", status}
//   body not UTF-8 / not JSON    -> {type, 900, "<Rest> exception", 0}
//   code missing / null / not of its rule's JSON type:
//       integer rules            -> {type, response-error code, "<X> call api response error", 0}
//       result text of another JSON type -> {type, 900, "<Rest> exception", 0}
//   code not the expected value  -> {type, response-error code, same message, code}
//       (a result text that is not a number, or whose number does not fit 32 bits
//        -> {type, 900, "<Rest> exception", 0})
//   payload null                 -> {type, response-error code, same message, 0}
//   payload missing / wrong kind -> {type, response-error code, same message, 0}, or no closure at all
//                                   for operations marked MissingPayload::noClosure
//   payload of the expected kind -> the parser's result goes to the request's success closure
//   parser throws                -> {type, 900, "<Rest> exception", 0}
//
// Every answer therefore ends in at most one call of exactly one of the two closures (exactly one
// unless the operation is marked noClosure), and nothing escapes onto the HTTP worker thread that
// runs the handler.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "OrlixPCSDK.h"
#include "sdk/http/HttpResponse.h"
#include "sdk/log/Log.h"

namespace web::json {
class value;
}

namespace sdk {

// A REST client's names and codes.
struct ServiceClient {
    // The class name: exception logs read "<restName> exception: <what>", and the 900 record's message
    // is restExceptionMessage(restName) ("StatsRest exception").
    const char* restName;
    // The word of the status log: "-<logWord> rest: response is <status>".
    const char* logWord;
    // The result codes of a non-200 status and of a bad envelope; their messages are resultMessage(code).
    int httpErrorCode;
    int responseErrorCode;
};

// What the payload of a good envelope must be for the parser to run. none: the answer carries no
// payload; the parser runs on a null value as soon as the code is good.
enum class PayloadKind { none, object, array, text };

// How the envelope's code is read and judged.
enum class CodeRule {
    // An integral JSON number under codeKey, equal to expectedCode ("code" 0, "res_code" 0, the
    // custom-event "result" 200).
    integer,
    // A JSON string under codeKey, equal to expectedText ("result" "000"). Another text is read as a
    // signed 32-bit decimal integer (leading blanks and a sign accepted, trailing characters ignored)
    // and becomes the external error; a text that is not a number, or whose number does not fit 32
    // bits, fails as an exception (900). A code of another JSON type fails as an exception too; a
    // missing or null one is a response error.
    resultText,
    // An integral JSON number under codeKey (e.g. "return_code") equal to expectedCode; the payload
    // is the member valueKey of the document (checked for null and kind) and the parser gets the whole
    // document.
    documentCode,
};

// What a good code without a usable payload (missing, or of another kind) leads to.
enum class MissingPayload {
    // {type, response-error code, "<X> call api response error", 0}: the request is still answered.
    responseError,
    // Neither closure runs; the caller of a synchronous operation sees that no closure ran.
    noClosure,
};

// One operation of a client.
struct ServiceOperation {
    const ServiceClient* client;
    int functionType;
    // Logged at info severity before the parser runs ("- parseGetStat"). Null for a payload that must
    // be decrypted first: its client logs the line once the payload could be read.
    const char* parseLog;
    // The severity of the envelope logs ("response code is null ...", "code <n>", "response value is null ").
    log::Severity envelopeSeverity;
    PayloadKind payload;
    const char* codeKey = "code";
    const char* valueKey = "value";
    // The code of a good answer (CodeRule::integer and CodeRule::documentCode).
    long long expectedCode = 0;
    CodeRule codeRule = CodeRule::integer;
    // The code of a good answer for CodeRule::resultText.
    const char* expectedText = nullptr;
    MissingPayload onMissingPayload = MissingPayload::responseError;
};

// An operation whose payload is the "value" object of an answer with the integer "code" 0, and whose
// request, without a usable payload, ends in neither closure.
constexpr ServiceOperation valueObjectOperation(const ServiceClient* client, int functionType,
                                                const char* parseLog) {
    return {
        client, functionType,      parseLog, log::Severity::debug,     PayloadKind::object, "code", "value",
        0,      CodeRule::integer, nullptr,  MissingPayload::noClosure};
}

// A request's error closure, as every service stores it.
using ErrorClosure = std::function<void(OrlixPCError)>;
// What a parser hands back: the call of the request's success closure with the parsed result. It runs
// after the parser has returned, so a parser failure never follows a delivered result.
using Delivery = std::function<void()>;
// Parses a copy of the payload: the member valueKey (an object, an array, or for PayloadKind::text a
// JSON string), a null value for PayloadKind::none, or the whole document for CodeRule::documentCode.
// Throws on a member of the wrong type; owns (and so frees) whatever it made until it returns.
using PayloadParser = std::function<Delivery(const web::json::value& payload)>;
// The same, also given the tag its request was sent with.
using TaggedPayloadParser = std::function<Delivery(const web::json::value& payload, const std::string& tag)>;

class ServiceAnswer {
  public:
    // Examines one answer (the transport's outcome: the response and its failure) and calls either
    // the delivery made by parse or onError, once (or neither: MissingPayload::noClosure). Anything thrown by
    // the closures is logged at error severity and goes no further.
    static void handle(const ServiceOperation& operation, const HttpResponse& response,
                       const std::exception_ptr& failure, const PayloadParser& parse,
                       const ErrorClosure& onError) noexcept;

    // The same for a request sent with a tag: the tag reaches the parser unchanged.
    static void handleTagged(const ServiceOperation& operation, const HttpResponse& response,
                             const std::exception_ptr& failure, const std::string& tag,
                             const TaggedPayloadParser& parse, const ErrorClosure& onError) noexcept;

    // The envelope's code under key when it is a JSON number written as an integer (no fraction, no
    // exponent; one beyond 64 bits reads as the largest); nothing otherwise (missing, null, a fraction,
    // a text, an envelope that is no object).
    static std::optional<long long> integerCode(const web::json::value& envelope, const char* key);

    // The record of a failure of this operation with this code: the code's static message (the
    // exception message for 900).
    static OrlixPCError error(const ServiceOperation& operation, int result, int externalError) noexcept;

    // The parser of an operation that answers one record: parseRecord(payload) makes it, and the
    // delivery hands it to onSuccess as (true, record). onSuccess must outlive the handling.
    template <class Callback, class ParseRecord>
    static PayloadParser recordParser(const Callback& onSuccess, ParseRecord parseRecord) {
        return [&onSuccess, parseRecord](const web::json::value& payload) -> Delivery {
            auto record = parseRecord(payload);
            return [&onSuccess, record = std::move(record)] {
                if (onSuccess) onSuccess(true, record);
            };
        };
    }
};

}  // namespace sdk
