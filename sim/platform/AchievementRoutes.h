#pragma once
// The achievement routes of the simulated platform, for one game:
//   GET /achievement/v2.0/service/<game id>/member/<member number>            all achievements
//   GET /achievement/v2.0/service/<game id>/member/<member number>/<id>       one achievement
// (the id as it travels, percent-encoded). Answers, by default:
//   one: 200 {"code":0,"value":<the stored object>}; an id never stored: 200 {"code":404,"value":null}
//   all: 200 {"code":0,"value":[<the member's stored objects, in the order they were added>]}
//   without "Authorization: Bearer <token>": 401 {"code":401}
// A test scripts other answers with setScript (every achievement request of this game).
//
//   auto achievements = sim::AchievementRoutes::install(platform, "mygame");
//   achievements->addAchievement(1001, "first", R"({"achievement_id":"first","value":3})");
#include <cstdint>
#include <memory>
#include <string>

#include "sim/platform/PlatformService.h"

namespace sim {

class AchievementRoutes {
public:
    // The returned object may be dropped: the routes keep what they need.
    static std::shared_ptr<AchievementRoutes> install(PlatformService& service, std::string gameId);

    // Adds the routes of a member (its list) and of one achievement of that member, answered with the
    // JSON object text given (sent as it is). Adding an id again replaces its object in place.
    void addAchievement(std::uint64_t memberNo, const std::string& achievementId, const std::string& objectJson);
    // Adds the list route of a member without achievements (an empty list).
    void addMember(std::uint64_t memberNo);

    // While set, every achievement request of this game is answered by script; an empty function
    // returns to the default answers.
    void setScript(RouteHandler script);

    // The paths as the client sends them.
    std::string listPath(std::uint64_t memberNo) const;
    std::string onePath(std::uint64_t memberNo, const std::string& achievementId) const;

    struct State;

private:
    AchievementRoutes(PlatformService& service, std::string gameId);
    PlatformService& service_;
    std::string gameId_;
    std::shared_ptr<State> state_;
};

}  // namespace sim
