/*
 * Keeps the remote log's switch, address and completion handler, and raises events through the
 * installed logger. sendEventLater stamps an event and queues it in EventBacklog, while
 * sendRemoteEvent calls SendLog directly on the calling thread. mutex_ guards the settings and is
 * held just long enough to copy or store them; callMutex_ spans a whole handler call and is taken
 * first wherever both are needed.
 */
#include "sdk/events/RemoteLogService.h"

#include <utility>

#include "sdk/base/Util.h"
#include "sdk/events/EventBacklog.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/http/Restful.h"
#include "sdk/http/SyncCancel.h"
#include "sdk/log/Log.h"
#include "sdk/state/Provider.h"

namespace sdk {

// Starts with a handler that does nothing; complete still tests for an empty one, because
// setCompletionHandler accepts that too.
RemoteLogService::RemoteLogService() : completionHandler_([](bool, std::int32_t, const std::string&) {}) {}

bool RemoteLogService::SendLog(std::string, const std::map<std::string, std::string>&) { return false; }

// Passes on the name and parameters alone: the event's time, feedChanges and fields are dropped,
// so a logger that needs them has to override this.
bool RemoteLogService::sendTaken(TakenEvent event) { return SendLog(event.actionType(), event.params); }

void sendEventLater(TakenEvent event, std::shared_ptr<RemoteLogService> to) noexcept {
    try {
        // A thread whose session ended (UnInit cancelled its requests) sends nothing more.
        if (const SyncCancel* token = SyncCancel::current(); token != nullptr && token->cancelled()) {
            LOG_DEBUG << "    " << event.actionType() << " not sent: the session ended";
            return;
        }
        event.time = std::time(nullptr);
        event.feedChanges = OrlixLogFeed::changeCount();
        EventBacklog::add(std::move(event), std::move(to));
    } catch (...) {
        // A remote event never changes what its caller answers.
    }
}

bool RemoteLogService::setFeedField(const std::int32_t&, const std::string&) { return false; }

void RemoteLogService::SetEnable(const bool& enable) {
    LOG_INFO << "    Log SetEnable is " << Util::boolToString(enable);
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enable;
}

void RemoteLogService::SetHost(const std::string& host) {
    if (host.empty()) {
        LOG_INFO << "    Log Host is empty";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    host_ = host;
    // Makes a new string instead of editing the old one: a sender still holding an earlier
    // sharedUrl result keeps its text, and the different pointer shows that the host was set
    // again.
    url_ = std::make_shared<const std::string>(host_ + path_);
}

bool RemoteLogService::isEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

std::string RemoteLogService::getHost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return host_;
}

std::string RemoteLogService::url() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *url_;
}

std::shared_ptr<const std::string> RemoteLogService::sharedUrl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return url_;
}

void RemoteLogService::setCompletionHandler(CompletionHandler handler) {
    CompletionHandler previous;
    {
        // Waits for a call in progress: the caller may free what the previous handler touches.
        std::lock_guard<std::recursive_mutex> calling(callMutex_);
        std::lock_guard<std::mutex> lock(mutex_);
        previous.swap(completionHandler_);
        completionHandler_ = std::move(handler);
    }
    // The previous handler (and what it holds) goes outside the locks.
}

void RemoteLogService::complete(bool success, std::int32_t status, const std::string& body) noexcept {
    try {
        std::lock_guard<std::recursive_mutex> calling(callMutex_);
        CompletionHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Copied so that the running function stays alive if it replaces itself, and so that
            // mutex_ is free during the call: the handler may use isEnabled or SetHost without
            // deadlock.
            handler = completionHandler_;
        }
        if (handler) handler(success, status, body);
    } catch (...) {
        LOG_ERROR << "    RemoteLogService completion handler threw";
    }
}

void sendRemoteEvent(const std::string& type, const std::map<std::string, std::string>& params) noexcept {
    try {
        if (const auto remote = Provider<RemoteLogService>::get()) remote->SendLog(type, params);
    } catch (...) {
    }
}

void sendErrorEvent(int result, const char* errorFunc, const char* message, int externalError) noexcept {
    try {
        // Null texts become empty, since a std::string must not be built from null: result -1 with
        // a null message gives error_type "-1" and error_msg "". Building the map can throw, and
        // an exception leaving a noexcept function would end the process, hence the try.
        sendRemoteEvent("pcsdk.onerror", {{"error_type", std::to_string(result)},
                                          {"error_func", errorFunc != nullptr ? errorFunc : ""},
                                          {"error_msg", message != nullptr ? message : ""},
                                          {"error_external", std::to_string(externalError)}});
    } catch (...) {
    }
}

}  // namespace sdk
