#pragma once
// A remote event-log host of its own, on its own port (plain HTTP on 127.0.0.1): the log service's
// path answered after a fixed delay, every event kept, and the new connections counted. Point the
// library at it with ScenarioPlatform::setLogAddress(logHost.url()). (A log host that accepts and
// never answers: SilentEndpoint in Endpoints.h.)
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sim/platform/PlatformService.h"
#include "support/ScenarioPlatform.h"

namespace orlix::test {

class LogHost {
  public:
    // mostThreads: see sim::PlatformService.
    explicit LogHost(std::chrono::milliseconds answerDelay,
                     std::size_t mostThreads = sim::PlatformService::kServerThreads);
    LogHost(const LogHost&) = delete;
    LogHost& operator=(const LogHost&) = delete;

    // The whole address of the log service: "http://127.0.0.1:<port>/std_orlix".
    std::string url() const;
    std::vector<RemoteEvent> events() const;
    std::size_t eventCount(const std::string& type) const;
    std::size_t connectionCount() const { return service_->connectionCount(); }
    sim::PlatformService& service() { return *service_; }

  private:
    std::unique_ptr<sim::PlatformService> service_;
};

}  // namespace orlix::test
