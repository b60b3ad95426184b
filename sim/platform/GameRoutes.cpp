/*
 * Answers play-time reports and keeps a running total of their minutes. Each request first copies
 * the current script and answer hook; a script answers alone, otherwise State::take checks and
 * books the report and the hook may rewrite its reply. The handler and the GameRoutes object share
 * one State, whose mutex guards its fields, so totals can be read while requests arrive.
 */
#include "sim/platform/GameRoutes.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <utility>

namespace sim {
namespace {

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Seven is the length of "Bearer ", so at least one character must follow it; which one does not
// matter.
bool hasBearer(const std::optional<std::string>& value) {
    return value && value->size() > 7 && value->compare(0, 7, "Bearer ") == 0;
}

std::string param(const RecordedRequest& request, const std::string& key) {
    const auto found = request.params.find(key);
    return found == request.params.end() ? std::string() : found->second;
}

}  // namespace

struct GameRoutes::State {
    mutable std::mutex mutex;
    std::int64_t total = 0;
    std::map<std::string, std::int64_t> taken;  // by transaction id
    RouteHandler script;
    AnswerAfterTaking answerAfterTaking;

    // The service's own handling of a report: takes it (once per transaction id) and answers it.
    Reply take(const RecordedRequest& request);
};

// Locks the mutex itself, so the caller must not hold it. Both refusals return before the total or
// the map changes.
Reply GameRoutes::State::take(const RecordedRequest& request) {
    if (!hasBearer(request.header("Authorization"))) return Reply::json(401, R"({"code":401})");
    // At most nine digits keep std::stoll in range; an optional minus sign is accepted.
    static const std::regex number("^-?[0-9]{1,9}$");
    const std::string minutes = param(request, "play_time");
    if (!std::regex_match(minutes, number)) return Reply::json(200, R"({"code":4000,"value":null})");
    const std::string id = param(request, "transaction_id");
    std::lock_guard<std::mutex> lock(mutex);
    // A report sent again under an id already taken is the same report: it adds nothing.
    if (id.empty() || taken.emplace(id, std::stoll(minutes)).second) total += std::stoll(minutes);
    // For example, 5 minutes under "t1", then 9 under "t1", then 3 without an id are answered with
    // 5, 5 and 8, and the map holds just "t1" with 5.
    return Reply::json(200, "{\"code\":0,\"value\":{\"game_name\":\"Sample\",\"genre\":\"RPG\",\"game_no\":7,"
                            "\"play_time\":" + std::to_string(total) +
                                ",\"last_play_date\":1700000000000,\"game_id\":" +
                                jsonText(param(request, "game_id")) + "}}");
}

std::shared_ptr<GameRoutes> GameRoutes::install(PlatformService& service) {
    auto state = std::make_shared<State>();
    service.route("POST", kPath, [state](const RecordedRequest& request) {
        RouteHandler script;
        AnswerAfterTaking answer;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            script = state->script;
            answer = state->answerAfterTaking;
        }
        // Called without the lock: a script may wait, and other reports arrive meanwhile.
        if (script) return script(request);
        Reply taken = state->take(request);
        return answer ? answer(request, std::move(taken)) : taken;
    });
    return std::shared_ptr<GameRoutes>(new GameRoutes(state));
}

std::int64_t GameRoutes::totalMinutes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->total;
}

std::map<std::string, std::int64_t> GameRoutes::takenReports() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->taken;
}

void GameRoutes::setAnswerAfterTaking(AnswerAfterTaking answer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->answerAfterTaking = std::move(answer);
}

void GameRoutes::setScript(RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = std::move(script);
}

}  // namespace sim
