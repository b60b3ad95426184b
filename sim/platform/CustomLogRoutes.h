#pragma once
// The custom-event route of the simulated platform: the log service's path (the one the remote event
// log posts to), where a custom event arrives as a POST of a whole event-log record whose
// "custom_action_info" holds the event. Answers 200 {"result":200} by default; other requests to the
// path (the remote events, whose record carries "action_info" instead) get the same answer. Every
// custom event is kept, as posted, for the test to read.
//
//   auto log = sim::CustomLogRoutes::install(platform, "/std_orlix");
//   ... log->customEvents() ...
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sim/platform/PlatformService.h"

namespace sim {

class CustomLogRoutes {
public:
    // The returned object may be dropped: the route keeps what it needs.
    static std::shared_ptr<CustomLogRoutes> install(PlatformService& service, std::string path);

    // While set, every custom event (not the remote events) is answered by script; an empty function
    // returns to the default answer.
    void setScript(RouteHandler script);

    // The bodies of the custom events that arrived, in arrival order.
    std::vector<std::string> customEvents() const;
    std::size_t customEventCount() const;

    // The path, as given.
    const std::string& path() const { return path_; }

    struct State;

private:
    CustomLogRoutes(PlatformService& service, std::string path);
    PlatformService& service_;
    std::string path_;
    std::shared_ptr<State> state_;
};

}  // namespace sim
