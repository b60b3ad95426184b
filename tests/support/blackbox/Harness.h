#pragma once
// What the black-box tests of the exports share. A scenario runs in a child process of its own (the
// library keeps process-wide state): the parent test re-runs this executable with a filter naming the
// scenario and reports the child's output when it fails. Inside the child only the public header of
// the library is used; the platform is the simulated one on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrlixPCSDK.h"
#include "support/ScenarioChild.h"
#include "support/ScenarioPlatform.h"
#include "sim/platform/AchievementRoutes.h"
#include "sim/platform/GameRoutes.h"
#include "sim/platform/LeaderboardRoutes.h"
#include "sim/platform/PopupRoutes.h"
#include "sim/platform/StatsRoutes.h"

namespace exports_test {

using namespace std::chrono_literals;

// Runs the disabled test `Suite.DISABLED_Name` of this executable in a child process.
using orlix::test::expectScenarioPasses;

// A scenario: SCENARIO(Suite, Name) { ... } defines the child's body (a disabled test, run only in
// the child) and the parent test Suite.Name that runs it.
#define SCENARIO(Suite, Name) ORLIX_SCENARIO(Suite, Name)

// One remote event as the log service received it.
using orlix::test::RemoteEvent;

// Everything the game's callbacks received, in the order they ran.
struct Received {
    std::vector<std::string> calls;  // "OnInitComplete", "OnError", "OnGetStat", ...
    std::vector<OrlixPCError> errors;
    std::vector<std::string> tokens;
    std::vector<std::uint64_t> userMembers;
    std::vector<std::wstring> userNicknames;
    struct Stat {
        std::wstring serviceId;
        std::string statId;
        int currentValue;
        std::uint64_t memberNo;
        std::uint64_t updatedAt;
    };
    std::vector<Stat> stats;
    struct StatValue {
        int currentValue;
        bool updated;
        std::string errorMessage;
    };
    std::vector<StatValue> statValues;
    struct Achievement {
        std::string id;
        std::wstring name;
        int goalValue;
        std::string valueOperation;
        int value;
        std::string status;
    };
    std::vector<std::vector<Achievement>> achievementLists;  // one per OnGetAllAchievement
    std::vector<Achievement> achievements;                   // OnGetAchievement
    struct Rank {
        std::uint64_t memberNo;
        int score;
        int rank;
        std::wstring nickname;
    };
    std::vector<std::pair<std::vector<Rank>, unsigned>> rankPages;
    std::vector<OrlixPCShutdownNotice> shutdowns;  // message cleared (copied below)
    std::vector<std::wstring> shutdownTexts;
    std::vector<std::string> couponUrls;
    std::vector<std::vector<std::pair<std::string, std::string>>> couponHeaders;
    std::vector<std::string> customEventNames;
    // A popup as OnGetAutoPopup handed it over ("<null>" for a null text).
    struct Popup {
        std::string origin;
        int id;
        std::string url;
        bool closeButton, navigationBar, backButton, forwardButton, refreshButton, homeButton, disallowedButton;
        int disallowedDay;
        std::string normalFileUrl, normalFileId, pressedFileUrl, pressedFileId;
        int type;
    };
    std::vector<std::vector<Popup>> autoPopupLists;  // one per OnGetAutoPopup
    std::vector<std::vector<std::pair<std::string, std::string>>> autoPopupHeaders;
    // One entry per OnGetManualPopup: the popups, their resource keys (same order) and the headers.
    std::vector<std::vector<Popup>> manualPopupLists;
    std::vector<std::vector<std::string>> manualResourceKeys;
    std::vector<std::vector<std::pair<std::string, std::string>>> manualPopupHeaders;
    // One entry per OnGetNewsPopup.
    std::vector<Popup> newsPopups;
    std::vector<std::vector<std::pair<std::string, std::string>>> newsPopupHeaders;
    // A page as OnGetCommunityPopup handed it over ("<null>" for a null text).
    struct WebPopup {
        std::string url;
        bool closeButton, navigationBar, backButton, forwardButton, refreshButton, homeButton, disallowedButton;
        int disallowedDay;
        std::string normalFileUrl, normalFileId, pressedFileUrl, pressedFileId;
        int type;
    };
    std::vector<WebPopup> communityPages;  // one per OnGetCommunityPopup
    std::vector<std::vector<std::pair<std::string, std::string>>> communityHeaders;
    struct CustomEvent {
        std::string name, category1, category2;
        float simpleValue;
        std::vector<std::pair<std::string, std::string>> params;
    };
    std::vector<CustomEvent> customEvents;  // one per OnSendCustomEvent
};

// The recorder behind every callback of the table; the game's thread writes, the test reads.
class Recorder {
public:
    static Recorder& instance();
    Received snapshot() const;
    std::size_t count(const std::string& call) const;
    void clear();
    // Set by a scenario: runs inside the named callback, after it was recorded.
    void onCall(const std::string& call, std::function<void()> hook);

    template <class Fn>
    void record(const std::string& call, Fn&& fill) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.calls.push_back(call);
            fill(received_);
            auto it = hooks_.find(call);
            if (it != hooks_.end()) hook = it->second;
        }
        if (hook) hook();
    }

private:
    mutable std::mutex mutex_;
    Received received_;
    std::map<std::string, std::function<void()>> hooks_;
};

// Every callback of the table set to the recorder (a test clears what it wants missing).
OrlixPCCallback fullCallbacks();
// Only OnError and OnInitComplete.
OrlixPCCallback minimalCallbacks();

// The simulated platform with every route the initialisation and the services need, the launcher
// data in the environment (a scenario may set a value of its own first), and a scratch folder for the
// log file and the user's folders.
class Platform : public orlix::test::ScenarioPlatform {
public:
    // Sets the process environment first (then the variables given, over everything else): call
    // before anything else starts a thread. mostThreads: see sim::PlatformService.
    explicit Platform(const std::vector<orlix::test::EnvSetting>& environment = {},
                      std::size_t mostThreads = sim::PlatformService::kServerThreads);

    std::shared_ptr<sim::GameRoutes> game;
    std::shared_ptr<sim::StatsRoutes> stats;
    std::shared_ptr<sim::AchievementRoutes> achievements;
    std::shared_ptr<sim::LeaderboardRoutes> leaderboards;
};

// Pumps OrlixPC_RunCallback until done() holds; false when the deadline (generous, only against
// hangs) passed first.
using orlix::test::pumpUntil;
// Pumps until the callback was received count times.
bool pumpUntilCall(const std::string& call, std::size_t count = 1);

// Init with the platform's configuration and table, pumped to OnInitComplete; asserts state 3.
void initAndComplete(Platform& platform, const OrlixPCCallback& table);

// Points the remote event log at the platform (it stays there after UnInit), so that what follows is
// seen from its first event on; leaves the library uninitialised and the recorder empty.
void routeEventsToPlatform(Platform& platform);

}  // namespace exports_test
