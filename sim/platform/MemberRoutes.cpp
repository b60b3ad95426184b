/*
 * Answers the member lookup from one stored member, whatever token the request carries, as long as
 * it is not empty. The route's handler and the MemberRoutes object share a State, so setMember and
 * setScript also affect a route already installed. Its mutex guards the member and the script.
 */
#include "sim/platform/MemberRoutes.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace sim {
namespace {


// The text as a JSON string literal (quotes included), control characters escaped.
std::string jsonText(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so UTF-8 bytes from 0x80 up do not fall under the 0x20 test and are copied as they
    // are.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

struct MemberRoutes::State {
    std::mutex mutex;
    std::uint64_t memberNo = 1001;
    std::string nickname = "player";
    RouteHandler script;
};

std::shared_ptr<MemberRoutes> MemberRoutes::install(PlatformService& service) {
    auto state = std::make_shared<State>();
    service.route("GET", kPath, [state](const RecordedRequest& request) {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->script) {
            // The copy lives on if setScript replaces the original during the call, and running it
            // unlocked lets it call setMember.
            RouteHandler script = state->script;
            lock.unlock();
            return script(request);
        }
        const auto token = request.header("Qx-Param-Access-Token");
        if (!token || token->empty()) return Reply::json(401, R"({"result":"401"})");
        return Reply::json(200, "{\"result\":\"000\",\"value\":{\"member_no\":" + std::to_string(state->memberNo) +
                                    ",\"nickname\":" + jsonText(state->nickname) + "}}");
    });
    return std::shared_ptr<MemberRoutes>(new MemberRoutes(state));
}

void MemberRoutes::setMember(std::uint64_t memberNo, const std::string& nickname) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Both fields change under one lock, so no default answer pairs the new number with the old
    // nickname.
    state_->memberNo = memberNo;
    state_->nickname = nickname;
}

void MemberRoutes::setScript(RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = std::move(script);
}

}  // namespace sim
