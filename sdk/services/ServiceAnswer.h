#pragma once
// How every REST client examines an answer. Each client describes itself once (ServiceClient) and
// each of its operations once (ServiceOperation); ServiceAnswer::handle does the rest, in one order
// for all of them:
//
//   transport failure            -> {type, 900, "<Rest> exception", 0}
//   HTTP status other than 200   -> {type, http-error code, "<X> call api http(s) error", status}
//   body not UTF-8 / not JSON    -> {type, 900, "<Rest> exception", 0}
//   code missing / not integer   -> {type, response-error code, "<X> call api response error", 0}
//   code not the expected value  -> {type, response-error code, same message, code}
//   value null                   -> {type, response-error code, same message, 0}
//   value missing / wrong kind   -> {type, response-error code, same message, 0}
//   value of the expected kind   -> the parser's result goes to the request's success closure
//   parser throws                -> {type, 900, "<Rest> exception", 0}
//
// Every answer therefore ends in exactly one call of exactly one of the two closures, and nothing
// escapes onto the HTTP worker thread that runs the handler.
#include <exception>
#include <functional>

#include "OrlixPCSDK.h"
#include "sdk/foundation/HttpResponse.h"
#include "sdk/foundation/Log.h"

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

// What the member "value" of a good envelope must be for the parser to run.
enum class PayloadKind { object, array };

// One operation of a client.
struct ServiceOperation {
    const ServiceClient* client;
    int functionType;
    // Logged at info severity before the parser runs ("- parseGetStat").
    const char* parseLog;
    // The severity of the envelope logs ("response code is null ...", "code <n>", "response value is null ").
    log::Severity envelopeSeverity;
    PayloadKind payload;
    const char* codeKey = "code";
    const char* valueKey = "value";
    // The code of a good answer.
    long long expectedCode = 0;
};

// A request's error closure, as every service stores it.
using ErrorClosure = std::function<void(OrlixPCError)>;
// What a parser hands back: the call of the request's success closure with the parsed result. It runs
// after the parser has returned, so a parser failure never follows a delivered result.
using Delivery = std::function<void()>;
// Parses a copy of the payload. Throws on a member of the wrong type; owns (and so frees) whatever it
// made until it returns.
using PayloadParser = std::function<Delivery(const web::json::value& payload)>;

class ServiceAnswer {
public:
    // Examines one answer (the transport's outcome: the response and its failure) and calls either
    // the delivery made by parse or onError, exactly once. Anything thrown by the closures is logged
    // at error severity and goes no further.
    static void handle(const ServiceOperation& operation, const HttpResponse& response,
                       const std::exception_ptr& failure, const PayloadParser& parse,
                       const ErrorClosure& onError) noexcept;

    // The record of a failure of this operation with this code: the code's static message (the
    // exception message for 900).
    static OrlixPCError error(const ServiceOperation& operation, int result, int externalError) noexcept;
};

}  // namespace sdk
