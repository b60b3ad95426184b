/*
 * Serves stored achievement objects over GET routes, from a State shared by the AchievementRoutes
 * object and its route handlers. Each handler holds its own shared_ptr to that State, so it can
 * answer after the object is gone, and changes made later show in routes already registered.
 * Handlers read the data per request under the State mutex. A script, when set, takes over before
 * the authorisation check.
 */
#include "sim/platform/AchievementRoutes.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/platform/StatsRoutes.h"

namespace sim {

// mutex guards both other fields, for the methods that change them and the handlers that read
// them.
struct AchievementRoutes::State {
    std::mutex mutex;
    // Per member: (id, object text) in the order added.
    std::map<std::uint64_t, std::vector<std::pair<std::string, std::string>>> achievements;
    RouteHandler script;
};

namespace {

bool authorised(const RecordedRequest& request) {
    const auto value = request.header("Authorization");
    // 7 is the length of "Bearer ", so at least one more character must follow. The token itself
    // is not compared with anything.
    return value && value->size() > 7 && value->compare(0, 7, "Bearer ") == 0;
}

}  // namespace

AchievementRoutes::AchievementRoutes(PlatformService& service, std::string gameId)
    : service_(service), gameId_(std::move(gameId)), state_(std::make_shared<State>()) {}

std::shared_ptr<AchievementRoutes> AchievementRoutes::install(PlatformService& service, std::string gameId) {
    // The constructor is private, which rules out make_shared here.
    return std::shared_ptr<AchievementRoutes>(new AchievementRoutes(service, std::move(gameId)));
}

std::string AchievementRoutes::listPath(std::uint64_t memberNo) const {
    return StatsRoutes::encodePath("/achievement/v2.0/service/" + gameId_ + "/member/" + std::to_string(memberNo));
}

std::string AchievementRoutes::onePath(std::uint64_t memberNo, const std::string& achievementId) const {
    return StatsRoutes::encodePath("/achievement/v2.0/service/" + gameId_ + "/member/" + std::to_string(memberNo) +
                                   "/" + achievementId);
}

void AchievementRoutes::addMember(std::uint64_t memberNo) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // operator[] creates an empty list for a new member and leaves an existing one as it is,
        // so repeated calls lose nothing.
        state_->achievements[memberNo];
    }
    const std::shared_ptr<State> state = state_;
    service_.route("GET", listPath(memberNo), [state, memberNo](const RecordedRequest& request) {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->script) {
            RouteHandler script = state->script;
            // The script runs as a copy with the mutex released, so it may itself call setScript,
            // which locks the same mutex.
            lock.unlock();
            return script(request);
        }
        if (!authorised(request)) return Reply::json(401, R"({"code":401})");
        std::string list = "[";
        for (const auto& entry : state->achievements[memberNo]) {
            // Size 1 means only "[" is there, so the first object gets no comma: two objects a and
            // b give [a,b].
            if (list.size() > 1) list += ",";
            list += entry.second;
        }
        return Reply::json(200, "{\"code\":0,\"value\":" + list + "]}");
    });
}

void AchievementRoutes::addAchievement(std::uint64_t memberNo, const std::string& achievementId,
                                       const std::string& objectJson) {
    // Must come before the lock below, because addMember takes the same non-recursive mutex.
    addMember(memberNo);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto& list = state_->achievements[memberNo];
        bool replaced = false;
        for (auto& entry : list) {
            if (entry.first == achievementId) {
                // Overwriting in place keeps the entry's position in the list answer.
                entry.second = objectJson;
                replaced = true;
            }
        }
        if (!replaced) list.emplace_back(achievementId, objectJson);
    }
    const std::shared_ptr<State> state = state_;
    service_.route("GET", onePath(memberNo, achievementId),
                   [state, memberNo, achievementId](const RecordedRequest& request) {
                       std::unique_lock<std::mutex> lock(state->mutex);
                       if (state->script) {
                           RouteHandler script = state->script;
                           lock.unlock();
                           return script(request);
                       }
                       if (!authorised(request)) return Reply::json(401, R"({"code":401})");
                       // Looks the id up on each request instead of capturing the object, so a
                       // replacement is served at once.
                       for (const auto& entry : state->achievements[memberNo]) {
                           if (entry.first == achievementId) {
                               return Reply::json(200, "{\"code\":0,\"value\":" + entry.second + "}");
                           }
                       }
                       return Reply::json(200, R"({"code":404,"value":null})");
                   });
}

void AchievementRoutes::setScript(RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = std::move(script);
}

}  // namespace sim
