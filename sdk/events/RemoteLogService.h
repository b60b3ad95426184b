#pragma once
// The remote event log's endpoint and on/off switch. Senders fetch the installed remote logger with
// sdk::Provider<sdk::RemoteLogService>::get and call SendLog; the one in use is an sdk::OrlixLogRest.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace sdk {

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
