/*
 * Turns an event into a JSON document and posts it. SendLog checks the switch and the feed, builds
 * the action object, has the feed make the full document and hands that to restful_; Response
 * later takes the answer and reports it to the completion handler. feedMutex_ guards just the
 * feed_ pointer, so the feed's own work runs outside it.
 */
#include "sdk/foundation/OrlixLogRest.h"

#include "sdk/foundation/Log.h"
#include "sdk/foundation/Utf8.h"
#include "sdk/foundation/Util.h"

namespace sdk {

void OrlixLogRest::setFeed(std::shared_ptr<OrlixLogFeed> feed) {
    std::lock_guard<std::mutex> lock(feedMutex_);
    // After the swap the parameter holds the previous feed and is destroyed once the lock is
    // released, so a feed let go here does not run its destructor under feedMutex_.
    feed_.swap(feed);
}

std::shared_ptr<OrlixLogFeed> OrlixLogRest::getFeed() const {
    std::lock_guard<std::mutex> lock(feedMutex_);
    return feed_;
}

bool OrlixLogRest::setFeedField(const std::int32_t& index, const std::string& text) {
    auto feed = getFeed();
    return feed ? feed->setField(index, text) : false;
}

bool OrlixLogRest::SendLog(const std::string& actionType, const std::map<std::string, std::string>& params) {
    try {
        if (!isEnabled()) return false;
        auto feed = getFeed();
        if (!feed) {
            LOG_ERROR << "    Log Feed is null.";
            return false;
        }
        web::json::value paramObject = web::json::value::object();
        for (const auto& [name, value] : params) {
            // JSON text has to be valid UTF-8, which a caller's bytes may not be. Two names that
            // become equal once sanitised share one member, and the later in map order wins.
            paramObject[Util::sanitizeUtf8(name)] = web::json::value::string(Util::sanitizeUtf8(value));
        }
        web::json::value action = web::json::value::object();
        action["action_type"] = web::json::value::string(Util::sanitizeUtf8(actionType));
        action["action_param"] = paramObject;

        std::string document = feed->makeDocument(OrlixLogFeed::action_info, action, Util::getLocalTimeText());
        const std::string target = url();
        LOG_DEBUG << "    log data:\n " << document;
        LOG_DEBUG << "    RemoteLog url: " << target;

        RequestOptions options;
        options.method = 1;
        options.headers = {{"Content-Type", "application/json"}};
        options.body = std::move(document);
        options.timeout = 120;

        // The answer holds the logger shared: it may arrive after the slot let go of it.
        std::shared_ptr<OrlixLogRest> self = weak_from_this().lock();
        // Empty when no shared_ptr owns this object, for example one made on the stack; the answer
        // would then have nothing to keep the logger alive with.
        if (!self) {
            LOG_ERROR << "    OrlixLogRest SendLog: the remote logger is not shared-owned";
            return false;
        }
        restful_.Request(target, options,
                         [self](const HttpResponse& response, std::exception_ptr failure) { self->Response(response, failure); });
        // True means handed over, not delivered: the outcome arrives in Response.
        return true;
    } catch (const std::exception& e) {
        // A malformed log URL from the server configuration must not turn the caller's success into
        // a failure.
        LOG_ERROR << "    OrlixLogRest SendLog exception: " << e.what();
    } catch (...) {
        LOG_ERROR << "    OrlixLogRest SendLog exception";
    }
    return false;
}

void OrlixLogRest::Response(const HttpResponse& response, std::exception_ptr failure) {
    bool success = false;
    std::int32_t status = 0;
    std::string body;
    // An exception_ptr can be read only by rethrowing it. With no answer to report, the handler
    // gets false, status 0 and the fixed body text.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            LOG_ERROR << "    OrlixLogRest exception: " << e.what();
        } catch (...) {
            LOG_ERROR << "    OrlixLogRest exception";
        }
        body = "exception occurred.";
    } else {
        status = response.status;
        body = response.body;
        LOG_DEBUG << "    -OrlixLog rest: response is " << response.status;
        // Other 2xx codes count as failures too: a 204 reaches the handler as false, 204 and its
        // body.
        if (response.status == 200 || response.status == 201) {
            LOG_DEBUG << "     -  Send remote log success.";
            success = true;
        } else {
            LOG_ERROR << "     - Send remote log fail.(response : " << response.body << ")";
        }
    }
    try {
        if (auto handler = completionHandler()) handler(success, status, body);
    } catch (...) {
        LOG_ERROR << "    OrlixLogRest exception";
    }
}

}  // namespace sdk
