#pragma once
// The member route of the simulated platform: GET /member/v1.0, the user named by the header
// "Qx-Param-Access-Token". Answers, by default:
//   200 {"result":"000","value":{"member_no":<n>,"nickname":<text>}}   with a token header
//   401 {"result":"401"}                                                without one
// A test scripts other answers with setScript.
//
//   auto member = sim::MemberRoutes::install(platform);
//   member->setMember(1234, "Nick");
#include <cstdint>
#include <memory>
#include <utility>
#include <string>

#include "sim/platform/PlatformService.h"

namespace sim {

class MemberRoutes {
public:
    static constexpr const char* kPath = "/member/v1.0";

    // The returned object may be dropped: the route keeps what it needs.
    static std::shared_ptr<MemberRoutes> install(PlatformService& service);

    // The member of the default answer (nickname UTF-8); 1001 and "player" until set.
    void setMember(std::uint64_t memberNo, const std::string& nickname);
    // While set, every member request is answered by script; an empty function returns to the default.
    void setScript(RouteHandler script);

    struct State;

private:
    explicit MemberRoutes(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace sim
