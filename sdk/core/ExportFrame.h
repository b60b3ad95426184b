#pragma once
// The frame every export of the C interface runs in. Nothing but a result code or the export's own
// data may leave an export: the exception ladder is written once here (guarded) and every export
// goes through it; the service exports share the whole frame (serviceExport).
//
//   OrlixPCResult OrlixPC_GetStat(const char* statId) {
//       return exports::serviceExport(kGetStat,
//           [&] { return exports::isEmpty(statId) ? exports::refuse(250, "...") : 0; },
//           [&](ICore& core) { return core.GetStat(statId); });
//   }
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/core/CoreHolder.h"
#include "sdk/core/ICore.h"
#include "sdk/core/OrlixException.h"
#include "sdk/http/Restful.h"
#include "sdk/platform/Process.h"

namespace sdk::exports {

using EventParams = std::map<std::string, std::string>;

// "--> " and the export's name, at info level.
void logEntry(const char* name) noexcept;
// Four blanks and the message, at error level.
void logError(const std::string& message) noexcept;
// Sends one remote event; skipped while no remote logger is installed. The event is noted here and
// handed to the remote logger on the transport's thread, with the rest the export hands over
// (sendEventLater): the game's thread takes no lock of the logger. Never throws.
void sendEvent(std::string actionType, const EventParams& params = {}) noexcept;
// The same for the event named by stem and suffix ("pcsdk.getstat." and "try"), two texts that live as
// long as the library: the name is put together on the transport's thread.
void sendEvent(const char* stem, const char* suffix, const EventParams& params = {}) noexcept;
// Sets a text field of the remote logger's feed; skipped while no remote logger is installed.
void setFeedField(std::int32_t index, const std::string& text) noexcept;

// True in a forked child that cannot use the library (which children those are: platform/Process.h).
// Every export answers at once there, as a library that is not initialised (100, or its empty value;
// GetInitState 0; GetSDKVersion its constant text), touching nothing: no log line, no event, no core,
// no transport.
inline bool inForkedChild() noexcept { return platform::isForkedChild(); }

// A null pointer or a text whose first byte is 0.
bool isEmpty(const char* text) noexcept;
// The text's bytes up to its terminating 0; a null pointer gives an empty text.
std::string copyText(const char* text);
// Logs the argument check's message and answers its code.
int refuse(int code, const char* message) noexcept;
// InitState is 3.
bool isInitialised() noexcept;

// The four entries of a fail event sent for a result-code exception.
EventParams orlixExceptionParams(std::int32_t code, const char* exportName);

// Runs body and turns every exception into the answer of one of the three handlers, called inside the
// catch block (so a handler may rethrow to look at the exception). Should a handler itself throw, the
// export answers lastResort: nothing ever leaves.
template <class R, class Body, class OnOrlix, class OnStd, class OnOther>
R guarded(const R& lastResort, Body&& body, OnOrlix&& onOrlix, OnStd&& onStd, OnOther&& onOther) noexcept {
    try {
        try {
            return body();
        } catch (const OrlixException& e) {
            return onOrlix(e.code());
        } catch (const std::exception& e) {
            return onStd(e);
        } catch (...) {
            return onOther();
        }
    } catch (...) {
        return lastResort;
    }
}

// The text of a thrown C text, inside a catch block; nothing for anything else.
std::optional<std::string> thrownText();

// What distinguishes one service export in the frame.
struct ServiceExport {
    const char* name;  // "OrlixPC_GetStat"
    const char* stem;  // "pcsdk.getstat.": the frame appends "try", "success" or "fail"
    // Replaces "<name> orlix exception occurred. OrlixResult : <code>".
    const char* orlixExceptionLine = nullptr;
    // Replaces "<name> exception occurred.".
    const char* otherExceptionLine = nullptr;
    // Logged at error level when the core answers non-zero.
    const char* failLine = nullptr;
    // The shop and billing exports: after the state check, a core without a shop key answers 552
    // with no further event.
    bool needsShopKey = false;
    // Logged at error level when the shop key is missing (some shop exports answer without a line).
    const char* noShopKeyLine = nullptr;
};

// The parameters of the success event of an export with nothing more to do after a 0 answer.
struct NoSuccessStep {
    EventParams operator()(ICore&) const { return {}; }
};

namespace detail {
OrlixPCResult onOrlixException(const ServiceExport& info, std::int32_t code) noexcept;
OrlixPCResult onStdException(const ServiceExport& info, const std::exception& e) noexcept;
OrlixPCResult onOtherException(const ServiceExport& info) noexcept;
}  // namespace detail

// 100 at once in a forked child (inForkedChild); entry line; "try" event; check() (0 passes, else its
// code, already logged, with no further event);
// InitState 3 or 100 ("sdk not initialize", no further event); the shop key where the export needs
// it (552, no further event); call(core) on the installed core,
// shared for the whole call; after 0 success(core) gives the success event's parameters, any other
// answer sends "fail"; the three exception paths.
template <class Check, class Call, class Success = NoSuccessStep>
OrlixPCResult serviceExport(const ServiceExport& info, Check&& check, Call&& call,
                            Success&& success = Success()) noexcept {
    if (inForkedChild()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    // The export's remote events and request reach the transport together, as it returns.
    const Restful::HandOverBatch handOver;
    return guarded<OrlixPCResult>(
        ORLIX_PC_RESULT_EXCEPTION,
        [&]() -> OrlixPCResult {
            logEntry(info.name);
            sendEvent(info.stem, "try");
            if (const int refused = check(); refused != 0) return refused;
            if (!isInitialised()) {
                logError("sdk not initialize");
                return ORLIX_PC_RESULT_NOT_INITIALIZED;
            }
            const std::shared_ptr<ICore> core = getCore();
            if (info.needsShopKey && !core->hasShopKey()) {
                if (info.noShopKeyLine) logError(info.noShopKeyLine);
                return ORLIX_PC_RESULT_NO_SHOP_KEY;
            }
            const int result = call(*core);
            if (result == 0) {
                const EventParams params = success(*core);
                sendEvent(info.stem, "success", params);
            } else {
                if (info.failLine) logError(info.failLine);
                sendEvent(info.stem, "fail");
            }
            return result;
        },
        [&](std::int32_t code) { return detail::onOrlixException(info, code); },
        [&](const std::exception& e) { return detail::onStdException(info, e); },
        [&]() { return detail::onOtherException(info); });
}

// An export without argument checks.
inline int noCheck() noexcept { return 0; }

}  // namespace sdk::exports
