/*
 * Logs, sends remote events and turns exceptions into result codes for the exports. The frame in
 * the header calls the three handlers in detail from its catch blocks; they report through
 * sendEvent and logError and then return a code. The reporting helpers swallow their own
 * exceptions, so a failed log line or event leaves the export's answer as it was.
 */
#include "sdk/core/ExportFrame.h"

#include <utility>

#include "sdk/core/InitState.h"
#include "sdk/log/Log.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"

namespace sdk::exports {

// Building the line may throw, and an exception leaving a noexcept function would end the process,
// so it is dropped here.
void logEntry(const char* name) noexcept {
    try {
        LOG_INFO << "--> " << name;
    } catch (...) {
    }
}

void logError(const std::string& message) noexcept {
    try {
        LOG_ERROR << "    " << message;
    } catch (...) {
    }
}

namespace {

void sendNamed(TakenEvent event, const EventParams& params) noexcept {
    try {
        // Copying the map can throw for want of memory, which is why it happens inside the try.
        event.params = params;
        sendEventLater(std::move(event));
    } catch (...) {
        // A remote event never changes an export's answer.
    }
}

}  // namespace

void sendEvent(std::string actionType, const EventParams& params) noexcept {
    TakenEvent event;
    event.name = std::move(actionType);
    sendNamed(std::move(event), params);
}

void sendEvent(const char* stem, const char* suffix, const EventParams& params) noexcept {
    TakenEvent event;
    event.stem = stem;
    event.suffix = suffix;
    sendNamed(std::move(event), params);
}

void setFeedField(std::int32_t index, const std::string& text) noexcept {
    try {
        if (const auto remote = Provider<RemoteLogService>::get()) remote->setFeedField(index, text);
    } catch (...) {
    }
}

// The null test must come first, since the second test reads through the pointer.
bool isEmpty(const char* text) noexcept { return text == nullptr || text[0] == '\0'; }

std::string copyText(const char* text) { return text ? std::string(text) : std::string(); }

int refuse(int code, const char* message) noexcept {
    logError(message);
    return code;
}

bool isInitialised() noexcept { return InitState.load() == ORLIX_PC_INIT_STATE_INITIALIZED; }

EventParams orlixExceptionParams(std::int32_t code, const char* exportName) {
    return {{"error_type", std::to_string(code)},
            {"error_func", exportName},
            {"error_msg", "orlixexception"},
            {"error_external", ""}};
}

// The rethrow needs an exception being handled; called outside a catch block it would terminate
// the process.
std::optional<std::string> thrownText() {
    try {
        throw;
    } catch (const char* text) {
        // A thrown null pointer gives an empty text, distinct from the nullopt for other types.
        return std::string(text ? text : "");
    } catch (...) {
        return std::nullopt;
    }
}

namespace detail {

OrlixPCResult onOrlixException(const ServiceExport& info, std::int32_t code) noexcept {
    try {
        sendEvent(info.stem, "fail", orlixExceptionParams(code, info.name));
        if (info.orlixExceptionLine) {
            logError(info.orlixExceptionLine);
        } else {
            // Joining the text happens outside logError's own try, so this handler's catch is what
            // covers it.
            logError(std::string(info.name) + " orlix exception occurred. OrlixResult : " + std::to_string(code));
        }
    } catch (...) {
    }
    // Stands outside the try, so the original code is answered even when reporting it failed.
    return code;
}

OrlixPCResult onStdException(const ServiceExport& info, const std::exception& e) noexcept {
    try {
        sendEvent(info.stem, "fail", {{"what", e.what()}});
        logError(e.what());
    } catch (...) {
    }
    return ORLIX_PC_RESULT_EXCEPTION;
}

OrlixPCResult onOtherException(const ServiceExport& info) noexcept {
    try {
        sendEvent(info.stem, "fail");
        if (info.otherExceptionLine) {
            logError(info.otherExceptionLine);
        } else {
            logError(std::string(info.name) + " exception occurred.");
        }
    } catch (...) {
    }
    return ORLIX_PC_RESULT_EXCEPTION;
}

}  // namespace detail
}  // namespace sdk::exports
