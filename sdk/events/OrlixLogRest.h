#pragma once
// Posts remote event-log records: one JSON record of the feed's twenty fields per SendLog, over the
// asynchronous transport. Make it with std::make_shared: every post's answer holds the logger shared,
// so an answer that arrives after the logger was released still finds it alive.
#include <cstddef>
#include <ctime>
#include <exception>
#include <memory>
#include <vector>

#include "sdk/http/HttpResponse.h"
#include "sdk/events/EventBacklog.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/http/Restful.h"

namespace sdk {

class OrlixLogRest : public RemoteLogService, public std::enable_shared_from_this<OrlixLogRest> {
public:
    // Posts the event with the parameters (each a JSON string member of action_param) when the remote
    // log is enabled; true when the event was taken. The record carries the feed's fields and the
    // time as they were at the call; it waits in the backlog of remote events (EventBacklog) and is
    // serialised and posted on the transport's thread, in call order, as the event queue has room.
    // On a thread that holds its hand-over (an export's Restful::HandOverBatch) the event is only
    // noted (sendEventLater); the feed and the address are checked on the transport's thread then.
    // Never throws: any failure (a malformed URL, a missing feed) is logged at error level. Any
    // thread.
    bool SendLog(std::string actionType, const std::map<std::string, std::string>& params) override;
    // An event noted earlier: checked and posted on the calling thread (the transport's), its record
    // carrying the feed's fields as they were when the event was noted.
    bool sendTaken(TakenEvent event) override;
    // Forwards to the feed's text setField; false without a feed.
    bool setFeedField(const std::int32_t& index, const std::string& text) override;

    void setFeed(std::shared_ptr<OrlixLogFeed> feed);
    std::shared_ptr<OrlixLogFeed> getFeed() const;

    // The handler of every post; logs the outcome and calls the completion handler. Never throws.
    void Response(const HttpResponse& response, std::exception_ptr failure);

    // Remote events noted and not yet handed to the transport (EventBacklog, shared by every way of
    // making one): at most kMaxBacklog, the oldest giving way.
    static constexpr std::size_t kMaxBacklog = EventBacklog::kMax;
    std::size_t backlogSize() const;

private:
    // One event as it was when SendLog was called.
    struct Record {
        OrlixLogFeed::Snapshot fields;
        std::time_t time;  // written out as local time when the document is made
        std::string actionType;
        std::map<std::string, std::string> params;
        std::shared_ptr<const std::string> url;
    };
    // Makes the document and hands it to the transport (on the transport's thread).
    void post(Record record) noexcept;
    // The feed and the address of a record; false, logged, without a feed or a usable address.
    bool route(std::shared_ptr<OrlixLogFeed>& feed, std::shared_ptr<const std::string>& target);
    // Restful::isUsableUrl, remembered for the last address asked about.
    bool isUsableUrl(const std::shared_ptr<const std::string>& target);

    Restful restful_;
    std::mutex urlCheckMutex_;
    std::shared_ptr<const std::string> checkedUrl_;
    bool urlUsable_ = false;
    mutable std::mutex feedMutex_;
    std::shared_ptr<OrlixLogFeed> feed_;
};

}  // namespace sdk
