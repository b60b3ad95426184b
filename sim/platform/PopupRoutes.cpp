/*
 * Answers popup requests from JSON text made in advance: the two setters turn popup lists into
 * arrays when they are called, and the route handler looks one up and wraps it. Handler and object
 * share one State under its mutex, as requests are handled on several server threads. A script,
 * when set, goes before the token and parameter checks. No requests are kept here; requests()
 * filters the platform's own record, so the PlatformService must outlive the calls to it.
 */
#include "sim/platform/PopupRoutes.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace sim {

struct PopupRoutes::State {
    mutable std::mutex mutex;
    // Only the OPENING and EVENT_NEWS entries are read by the handler; MANUAL is answered from
    // byResourceKey.
    std::map<std::string, std::string> byTrigger;      // trigger -> JSON array
    std::map<std::string, std::string> byResourceKey;  // resource key -> JSON array
    RouteHandler script;
};

namespace {

std::string jsonArray(const std::vector<PopupRoutes::Popup>& popups) {
    std::string out = "[";
    for (std::size_t i = 0; i < popups.size(); ++i) {
        if (i > 0) out += ",";
        out += popups[i].json();
    }
    return out + "]";
}

const char* jsonBool(bool value) { return value ? "true" : "false"; }

// Nothing means the parameter is absent, which differs from an empty value. When a name was sent
// more than once, any one of its values may come back.
std::optional<std::string> param(const RecordedRequest& request, const std::string& name) {
    const auto found = request.params.find(name);
    if (found == request.params.end()) return std::nullopt;
    return found->second;
}

// The prefix is 7 characters, so the size must be 8 or more: "Bearer x" passes, "Bearer " alone
// does not. The case must match, and any token will do.
bool authorised(const RecordedRequest& request) {
    const auto value = request.header("Authorization");
    return value && value->size() > 7 && value->compare(0, 7, "Bearer ") == 0;
}

}  // namespace

std::string PopupRoutes::jsonText(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are; as negative chars they
    // would fall below 0x20 and be escaped.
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

std::string PopupRoutes::Popup::json() const {
    std::string out = "{\"origin\":" + jsonText(origin);
    if (!resourceKey.empty()) out += ",\"resource_key\":" + jsonText(resourceKey);
    out += ",\"id\":" + std::to_string(id) + ",\"url\":" + jsonText(url);
    if (ui) {
        // The literal needs a std::string beside it, since two char pointers cannot be added. The
        // three braces at the end close close_button_image, which holds type, then ui and control.
        out += ",\"control\":{\"ui\":{\"visible\":{\"close_button\":" + std::string(jsonBool(ui->closeButton)) +
               ",\"navigation_bar\":" + jsonBool(ui->navigationBar) + ",\"back_button\":" + jsonBool(ui->backButton) +
               ",\"forward_button\":" + jsonBool(ui->forwardButton) +
               ",\"refresh_button\":" + jsonBool(ui->refreshButton) + ",\"home_button\":" + jsonBool(ui->homeButton) +
               ",\"disallowed_button\":" + jsonBool(ui->disallowedButton) +
               "},\"disallowed_day\":" + std::to_string(ui->disallowedDay) +
               ",\"close_button_image\":{\"normal\":{\"file_url\":" + jsonText(ui->normalFileUrl) +
               ",\"file_id\":" + jsonText(ui->normalFileId) + "},\"pressed\":{\"file_url\":" +
               jsonText(ui->pressedFileUrl) + ",\"file_id\":" + jsonText(ui->pressedFileId) +
               "},\"type\":" + std::to_string(ui->type) + "}}}";
    }
    return out + "}";
}

PopupRoutes::Popup PopupRoutes::Popup::minimal(std::int32_t id, std::string url) {
    Popup p;
    p.id = id;
    p.url = std::move(url);
    return p;
}

PopupRoutes::PopupRoutes(PlatformService& service) : service_(service), state_(std::make_shared<State>()) {}

std::shared_ptr<PopupRoutes> PopupRoutes::install(PlatformService& service) {
    std::shared_ptr<PopupRoutes> routes(new PopupRoutes(service));
    const std::shared_ptr<State> state = routes->state_;
    service.route("GET", kPath, [state](const RecordedRequest& request) {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->script) {
            RouteHandler script = state->script;
            lock.unlock();
            return script(request);
        }
        if (!authorised(request)) return Reply::json(401, R"({"code":401})");
        const auto trigger = param(request, "mashup_trigger_type");
        // A missing device_type gives nothing, which is unequal to PCSDK, so it also ends in 400.
        if (param(request, "device_type") != std::optional<std::string>("PCSDK") || !trigger) {
            return Reply::json(400, R"({"code":400})");
        }
        std::string popups = "[]";
        if (*trigger == "MANUAL") {
            const auto key = param(request, "resource_key");
            if (!key) return Reply::json(400, R"({"code":400})");
            const auto found = state->byResourceKey.find(*key);
            // An unknown key is not an error: popups stays "[]" and the answer is 200.
            if (found != state->byResourceKey.end()) popups = found->second;
        } else if (*trigger == "OPENING" || *trigger == "EVENT_NEWS") {
            const auto found = state->byTrigger.find(*trigger);
            if (found != state->byTrigger.end()) popups = found->second;
        } else {
            return Reply::json(400, R"({"code":400})");
        }
        return Reply::json(200, "{\"code\":0,\"value\":" + popups + "}");
    });
    return routes;
}

void PopupRoutes::setPopups(const std::string& trigger, const std::vector<Popup>& popups) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Replaces the earlier list; an empty one stores "[]", which answers the same as a trigger
    // never set.
    state_->byTrigger[trigger] = jsonArray(popups);
}

void PopupRoutes::setManualPopups(const std::string& resourceKey, const std::vector<Popup>& popups) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->byResourceKey[resourceKey] = jsonArray(popups);
}

void PopupRoutes::setScript(RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = std::move(script);
}

std::vector<RecordedRequest> PopupRoutes::requests() const {
    std::vector<RecordedRequest> out;
    // service_.requests() returns a copy, so its elements can be moved out. The path alone
    // decides, so requests with a method other than GET count too.
    for (auto& request : service_.requests()) {
        if (request.path == kPath) out.push_back(std::move(request));
    }
    return out;
}

}  // namespace sim
