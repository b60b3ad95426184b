#pragma once
// The policy-totals route of the simulated platform:
//   GET /kvr/v2/client/policy/total?policy_grp=<group>&client_lang=<language>&device_nation=<nation>
// Default answer: 200 {"res_code":0,"res_data":{"is_default":false,"nation":"KR","regulation":"GRAC",
//   "timezone":"Asia/Seoul","utc_offset":9,"lang":"ko"}}. Scripted per test (status, body, delay,
// silence, a wrong payload); every request is recorded.
#include <memory>
#include <string>
#include <vector>

#include "sim/platform/PlatformService.h"

namespace sim {

class PolicyRoutes {
public:
    static constexpr const char* kPath = "/kvr/v2/client/policy/total";
    static constexpr const char* kDefaultBody =
        R"({"res_code":0,"res_data":{"is_default":false,"nation":"KR","regulation":"GRAC",)"
        R"("timezone":"Asia/Seoul","utc_offset":9,"lang":"ko"}})";

    static std::shared_ptr<PolicyRoutes> install(PlatformService& service);

    void setReply(Reply reply);
    void setScript(RouteHandler script);  // an empty function returns to the default answer
    std::vector<RecordedRequest> requests() const;

    struct State;

private:
    explicit PolicyRoutes(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace sim
