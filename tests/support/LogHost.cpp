/*
 * Sets up an HTTP service that answers each post to the log path with the same delayed success.
 * Events and their counts are worked out anew from the service's recorded requests at each call,
 * so no second list is kept.
 */
#include "support/LogHost.h"

namespace orlix::test {

LogHost::LogHost(std::chrono::milliseconds answerDelay, std::size_t mostThreads)
    : service_(std::make_unique<sim::PlatformService>(std::nullopt, mostThreads)) {
    // The handler copies answerDelay because it runs after the constructor has returned.
    service_->route("POST", ScenarioPlatform::kLogPath, [answerDelay](const sim::RecordedRequest&) {
        sim::Reply reply = sim::Reply::json(200, R"({"result":200})");
        reply.delay = answerDelay;
        return reply;
    });
}

std::string LogHost::url() const {
    return service_->httpUrl() + ScenarioPlatform::kLogPath;
}

std::vector<RemoteEvent> LogHost::events() const {
    return remoteEventsIn(service_->requests(), ScenarioPlatform::kLogPath);
}

std::size_t LogHost::eventCount(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& event : events()) n += event.type == type ? 1 : 0;
    return n;
}

}  // namespace orlix::test
