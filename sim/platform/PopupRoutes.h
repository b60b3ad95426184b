#pragma once
// The popup gateway of the simulated platform: one route,
//   GET /popup-gw/v2.0/mashup-popups?mashup_trigger_type=<OPENING|MANUAL|EVENT_NEWS>&device_type=PCSDK
//       [&resource_key=<key>]          (MANUAL only)
// Answers, by default:
//   200 {"code":0,"value":[<the popups set for the trigger, or for the resource key>]} ([] when none);
//   without "Authorization: Bearer <token>": 401 {"code":401};
//   an unknown trigger, a device type other than PCSDK, or MANUAL without a resource key: 400 {"code":400}.
// A test scripts other answers with setScript. Every request is recorded by the platform; requests()
// gives the popup requests alone.
//
//   auto popups = sim::PopupRoutes::install(platform);
//   popups->setPopups("OPENING", {sim::PopupRoutes::Popup::minimal(11, "https://p/11")});
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/PlatformService.h"

namespace sim {

class PopupRoutes {
public:
    static constexpr const char* kPath = "/popup-gw/v2.0/mashup-popups";

    // One popup description as the gateway sends it. Without ui, the popup has no "control" member.
    struct Popup {
        std::int32_t id = 0;
        std::string url;
        std::string origin;
        std::string resourceKey;  // sent as "resource_key" when not empty
        struct Ui {
            bool closeButton = false;
            bool navigationBar = false;
            bool backButton = false;
            bool forwardButton = false;
            bool refreshButton = false;
            bool homeButton = false;
            bool disallowedButton = false;
            std::int32_t disallowedDay = 0;
            std::string normalFileUrl;
            std::string normalFileId;
            std::string pressedFileUrl;
            std::string pressedFileId;
            std::int32_t type = 0;
        };
        std::optional<Ui> ui;

        // The JSON object of this popup.
        std::string json() const;
        // A popup with only an id and a page address.
        static Popup minimal(std::int32_t id, std::string url);
    };

    // The route in this service. The returned object may be dropped: the route keeps what it needs.
    static std::shared_ptr<PopupRoutes> install(PlatformService& service);

    // The popups answered for a trigger ("OPENING", "EVENT_NEWS"), or for one resource key of MANUAL.
    void setPopups(const std::string& trigger, const std::vector<Popup>& popups);
    void setManualPopups(const std::string& resourceKey, const std::vector<Popup>& popups);

    // While set, every popup request is answered by script; an empty function returns to the default
    // answers.
    void setScript(RouteHandler script);

    // The popup requests recorded so far, in arrival order.
    std::vector<RecordedRequest> requests() const;

    // A JSON text value (quotes and escapes added).
    static std::string jsonText(const std::string& text);

    struct State;

private:
    explicit PopupRoutes(PlatformService& service);
    PlatformService& service_;
    std::shared_ptr<State> state_;
};

}  // namespace sim
