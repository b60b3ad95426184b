#pragma once
// The remote event log's endpoint and on/off switch. Senders fetch the installed remote logger with
// sdk::Provider<sdk::RemoteLogService>::get and call SendLog; the one in use is an sdk::OrlixLogRest.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace web::json {
class value;
}

namespace sdk {

// One remote event as its caller raised it, noted on the caller's thread and made into a record later
// (sendEventLater): the name, the parameters, the time and the feed's change count at the call. The
// name is either two texts that live as long as the library (an export's stem and "try") or a text
// of its own.
struct TakenEvent {
    const char* stem = "";
    const char* suffix = "";
    std::string name;
    std::map<std::string, std::string> params;
    std::time_t time = 0;
    std::uint64_t feedChanges = 0;
    // The feed's fields, when the caller took them at once (SendLog); else they are looked up as of
    // feedChanges when the record is made.
    std::shared_ptr<const std::map<std::string, web::json::value>> fields;

    std::string actionType() const { return name.empty() ? std::string(stem) + suffix : name; }
};

class RemoteLogService;

// Notes the event on the calling thread in the backlog of remote events (EventBacklog.h), from which
// the transport's event queue takes it as it has room, on the transport's thread. The caller takes no
// lock of the logger or of the feed: the logger (`to`, or when empty the one installed then) is looked
// up, checked and given the event there, and the record carries the feed's fields as they were at the
// call. Skipped on a thread whose session ended. Never throws.
void sendEventLater(TakenEvent event, std::shared_ptr<RemoteLogService> to = nullptr) noexcept;

// Sends one remote event through the installed remote logger (none installed: nothing is sent). A
// remote event never changes an outcome: nothing it does escapes.
void sendRemoteEvent(const std::string& type, const std::map<std::string, std::string>& params = {}) noexcept;
// "pcsdk.onerror" for a failure: its result, the function's error name, a message and the external
// error.
void sendErrorEvent(int result, const char* errorFunc, const char* message, int externalError) noexcept;

class RemoteLogService {
public:
    // Called after every answer to a post: success (status 200 or 201), the status (0 without an
    // answer) and the body.
    using CompletionHandler = std::function<void(bool success, std::int32_t status, const std::string& body)>;

    RemoteLogService();
    virtual ~RemoteLogService() = default;
    RemoteLogService(const RemoteLogService&) = delete;
    RemoteLogService& operator=(const RemoteLogService&) = delete;

    // Posts one record for the event; true when a post was handed to the transport. Never throws.
    // This base class has no transport and answers false.
    virtual bool SendLog(std::string actionType, const std::map<std::string, std::string>& params);
    // Posts an event noted earlier (sendEventLater), on the transport's thread; as SendLog otherwise.
    // This base class hands its name and parameters to SendLog.
    virtual bool sendTaken(TakenEvent event);
    // Sets one field of the record's feed; false without a feed. This base class answers false.
    virtual bool setFeedField(const std::int32_t& index, const std::string& text);

    // Logs "Log SetEnable is true|false" at info level.
    void SetEnable(const bool& enable);
    // The full base URL of the endpoint (scheme, host and path); logs "Log Host is empty" when empty.
    void SetHost(const std::string& host);

    bool isEnabled() const;
    std::string getHost() const;
    // host followed by path (path is never set, so this is host).
    std::string url() const;
    // The same text, shared: the same object until the host changes, so a sender can tell a changed
    // address from the one it checked without comparing texts.
    std::shared_ptr<const std::string> sharedUrl() const;

    // Replaces the handler. Once this returns the previous one is neither running nor called again,
    // so its owner may go even while posts are in flight. A handler may replace itself; do not call
    // this while holding a lock that the handler takes.
    void setCompletionHandler(CompletionHandler handler);

protected:
    // Calls the handler (one call at a time). Never throws.
    void complete(bool success, std::int32_t status, const std::string& body) noexcept;

private:
    // Held across each call of the handler, and by setCompletionHandler: recursive, for a handler
    // that replaces itself.
    std::recursive_mutex callMutex_;
    mutable std::mutex mutex_;
    std::string host_;
    std::string path_;
    std::shared_ptr<const std::string> url_ = std::make_shared<const std::string>();
    bool enabled_ = false;
    CompletionHandler completionHandler_;
};

}  // namespace sdk
