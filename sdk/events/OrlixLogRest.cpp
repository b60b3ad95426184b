#include "sdk/events/OrlixLogRest.h"

#include <algorithm>

#include "sdk/events/EventBacklog.h"
#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/http/SyncCancel.h"

namespace sdk {
namespace {

// Runs body; what it throws is logged at error level and answered false.
template <class Body>
bool failureLogged(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        LOG_ERROR << "    OrlixLogRest SendLog exception: " << e.what();
    } catch (...) {
        LOG_ERROR << "    OrlixLogRest SendLog exception";
    }
    return false;
}

}  // namespace

void OrlixLogRest::setFeed(std::shared_ptr<OrlixLogFeed> feed) {
    std::lock_guard<std::mutex> lock(feedMutex_);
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

bool OrlixLogRest::SendLog(std::string actionType, const std::map<std::string, std::string>& params) {
    return failureLogged([&] {
        if (!isEnabled()) return false;
        // A thread whose session ended (UnInit cancelled its requests) sends nothing more.
        if (const SyncCancel* token = SyncCancel::current(); token != nullptr && token->cancelled()) {
            LOG_DEBUG << "    " << actionType << " not sent: the session ended";
            return false;
        }
        // The answer holds the logger shared: it may arrive after the slot let go of it.
        std::shared_ptr<OrlixLogRest> self = weak_from_this().lock();
        if (!self) {
            LOG_ERROR << "    OrlixLogRest SendLog: the remote logger is not shared-owned";
            return false;
        }
        TakenEvent event;
        event.name = std::move(actionType);
        event.params = params;
        if (Restful::HandOverBatch::holding()) {
            // Keeps its place among the events the thread notes; the feed and the address are checked
            // on the transport's thread.
            sendEventLater(std::move(event), std::move(self));
            return true;
        }
        std::shared_ptr<OrlixLogFeed> feed;
        std::shared_ptr<const std::string> target;
        if (!route(feed, target)) return false;
        // What the record says is settled here, on the caller's thread: the feed's fields and the
        // time as they are now. Making the document and posting it wait on the transport's thread, so
        // that a game's frame does not pay for them.
        event.fields = feed->snapshot();
        event.time = std::time(nullptr);
        EventBacklog::add(std::move(event), std::move(self));
        return true;
    });
}

bool OrlixLogRest::sendTaken(TakenEvent event) {
    return failureLogged([&] {
        if (!isEnabled()) return false;
        std::shared_ptr<OrlixLogFeed> feed;
        std::shared_ptr<const std::string> target;
        if (!route(feed, target)) return false;
        OrlixLogFeed::Snapshot fields = event.fields ? std::move(event.fields) : feed->snapshotAsOf(event.feedChanges);
        post(Record{std::move(fields), event.time, event.actionType(), std::move(event.params), std::move(target)});
        return true;
    });
}

bool OrlixLogRest::route(std::shared_ptr<OrlixLogFeed>& feed, std::shared_ptr<const std::string>& target) {
    feed = getFeed();
    if (!feed) {
        LOG_ERROR << "    Log Feed is null.";
        return false;
    }
    target = sharedUrl();
    if (!isUsableUrl(target)) {
        LOG_ERROR << "    OrlixLogRest SendLog exception: the log URL is not a usable http(s) address";
        return false;
    }
    return true;
}

bool OrlixLogRest::isUsableUrl(const std::shared_ptr<const std::string>& target) {
    // The address changes once per initialisation; checking it per event would cost the caller a parse.
    std::lock_guard<std::mutex> lock(urlCheckMutex_);
    if (target != checkedUrl_) {
        checkedUrl_ = target;
        urlUsable_ = Restful::isUsableUrl(*target);
    }
    return urlUsable_;
}

std::size_t OrlixLogRest::backlogSize() const { return EventBacklog::size(); }

void OrlixLogRest::post(Record record) noexcept {
    // A malformed log URL from the server configuration must not turn the caller's success into a
    // failure: what this throws is only logged.
    failureLogged([&] {
        web::json::value paramObject = web::json::value::object();
        for (const auto& [name, value] : record.params) {
            paramObject[Util::sanitizeUtf8(name)] = web::json::value::string(Util::sanitizeUtf8(value));
        }
        web::json::value action = web::json::value::object();
        action["action_type"] = web::json::value::string(Util::sanitizeUtf8(record.actionType));
        action["action_param"] = std::move(paramObject);

        std::string document = OrlixLogFeed::makeDocument(
            *record.fields, OrlixLogFeed::action_info, std::move(action), Util::localTimeText(record.time));
        LOG_DEBUG << "    log data: " << document;
        LOG_DEBUG << "    RemoteLog url: " << *record.url;

        RequestOptions options;
        options.method = 1;
        options.headers = {{"Content-Type", "application/json"}};
        options.body = std::move(document);
        options.timeout = 120;
        // A remote event seen twice is harmless: it may share kept connections.
        options.resendable = true;
        options.queue = ServiceQueue::events;

        std::shared_ptr<OrlixLogRest> self = shared_from_this();
        restful_.Request(*record.url, std::move(options),
                         [self](const HttpResponse& response, std::exception_ptr failure) { self->Response(response, failure); });
        return true;
    });
}

void OrlixLogRest::Response(const HttpResponse& response, std::exception_ptr failure) {
    bool success = false;
    std::int32_t status = 0;
    std::string body;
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
        if (response.status == 200 || response.status == 201) {
            LOG_DEBUG << "     -  Send remote log success.";
            success = true;
        } else {
            LOG_ERROR << "     - Send remote log fail.(response : " << response.body << ")";
        }
    }
    complete(success, status, body);
}

}  // namespace sdk
