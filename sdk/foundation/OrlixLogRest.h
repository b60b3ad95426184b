#pragma once
// Posts remote event-log records: one JSON record of the feed's twenty fields per SendLog, over the
// asynchronous transport. Make it with std::make_shared: every post's answer holds the logger shared,
// so an answer that arrives after the logger was released still finds it alive.
#include <exception>
#include <memory>

#include "sdk/foundation/HttpResponse.h"
#include "sdk/foundation/OrlixLogFeed.h"
#include "sdk/foundation/RemoteLogService.h"
#include "sdk/foundation/Restful.h"

namespace sdk {

class OrlixLogRest : public RemoteLogService, public std::enable_shared_from_this<OrlixLogRest> {
public:
    // Posts the event with the parameters (each a JSON string member of action_param) when the remote
    // log is enabled; true when the post was handed to the transport. Never throws: any failure (a
    // malformed URL, a missing feed) is logged at error level and answers false. Any thread.
    bool SendLog(const std::string& actionType, const std::map<std::string, std::string>& params) override;
    // Forwards to the feed's text setField; false without a feed.
    bool setFeedField(const std::int32_t& index, const std::string& text) override;

    void setFeed(std::shared_ptr<OrlixLogFeed> feed);
    std::shared_ptr<OrlixLogFeed> getFeed() const;

    // The handler of every post; logs the outcome and calls the completion handler. Never throws.
    void Response(const HttpResponse& response, std::exception_ptr failure);

private:
    Restful restful_;
    mutable std::mutex feedMutex_;
    std::shared_ptr<OrlixLogFeed> feed_;
};

}  // namespace sdk
