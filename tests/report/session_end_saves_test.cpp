// The end of a session saves two things of the player's, the popup store and the play time, each on
// its own: a save that fails, by throwing (out of memory included), never keeps the other from being
// made, whether the session ends by UnInit or with the process (EndAtExit), and the core's destructor
// lets nothing out.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "sdk/base/Utf8.h"
#include "sdk/core/Core.h"
#include "sdk/report/ReportTask.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/tasks/ManualTimerClock.h"
#include "tests/report/FakeGameService.h"
#include "tests/support/ReportTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace std::chrono_literals;
using report_test::FakeGameService;

// A report task whose own end throws, as a save that runs out of memory would.
class FailingReportTask : public sdk::ReportTask {
public:
    using ReportTask::ReportTask;
    int UnInit() override { throw std::bad_alloc(); }
};

enum class End { unInit, atExit };

class SessionEndSaves : public ::testing::TestWithParam<End> {
protected:
    void SetUp() override {
        for (auto& [name, saved] : savedEnvironment) {
            const char* previous = getenv(name.c_str());
            saved = previous ? std::optional<std::string>(previous) : std::nullopt;
        }
        setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
        setenv("HOME", (dir.path() + "/home").c_str(), 1);
        std::filesystem::create_directories(dir.path() + "/game");
        session.profile->update([](sdk::InternalGameProfile& p) {
            p.playtimeInterval = 1800;
            p.playtimeRetryInterval = 300;
        });
    }
    void TearDown() override {
        for (const auto& [name, saved] : savedEnvironment) {
            if (saved) {
                setenv(name.c_str(), saved->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

    // A store beside the game whose clock throws once `failing` is set: its save then throws.
    std::shared_ptr<sdk::InternalDisallowedPopup> makeStore() {
        auto store = std::make_shared<sdk::InternalDisallowedPopup>(
            Util::fromUtf8(dir.path() + "/game"), [this]() -> std::int64_t {
                if (failing.load()) throw std::bad_alloc();
                return 1700000000000;
            });
        return store;
    }

    std::shared_ptr<sdk::Core> makeCore(std::shared_ptr<sdk::InternalDisallowedPopup> store) {
        auto core = std::make_shared<sdk::Core>(session.config, OrlixPCCallback{}, nullptr, std::move(store));
        return core;
    }

    // Reporting started and 20 minutes played.
    template <class Task>
    std::shared_ptr<Task> startReporting(sdk::Core& core) {
        auto task = std::make_shared<Task>([] { return std::string("https://api.test"); }, game, clock);
        core.AddTask(task);
        task->startReportingPlaytimeIfNeccessary(sdk::SignInSource::launcherData);
        EXPECT_TRUE(clock->awaitWaitsBegun(1));
        clock->advance(20min);
        return task;
    }

    static void end(sdk::Core& core, End how) {
        if (how == End::unInit) {
            core.UnInit();
        } else {
            core.EndAtExit();
        }
    }

    bool storeSaved() const { return std::filesystem::exists(dir.path() + "/game/.orlix.popup.json"); }
    std::size_t unsentReports() const {
        std::size_t n = 0;
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(dir.path(), error), last; it != last;
             it.increment(error)) {
            n += it->path().filename().string().rfind("Playtime_", 0) == 0;
        }
        return n;
    }

    orlix_test::TempDir dir;
    std::map<std::string, std::optional<std::string>> savedEnvironment{{"XDG_DATA_HOME", {}}, {"HOME", {}}};
    report_test::Session session;
    std::shared_ptr<sdk::ManualTimerClock> clock = std::make_shared<sdk::ManualTimerClock>();
    std::shared_ptr<FakeGameService> game = std::make_shared<FakeGameService>();
    std::atomic<bool> failing{false};
};

TEST_P(SessionEndSaves, APopupStoreThatThrowsStillLetsThePlayTimeBeSaved) {
    auto store = makeStore();
    store->setEntry("1001-5", "1800000000000");
    auto core = makeCore(store);
    startReporting<sdk::ReportTask>(*core);
    game->script({FakeGameService::Answer::httpError});
    failing = true;

    EXPECT_NO_THROW(end(*core, GetParam()));
    const auto calls = game->calls();
    ASSERT_EQ(calls.size(), 1u) << "the last report went";
    EXPECT_EQ(calls[0].minutes, 20);
    EXPECT_EQ(unsentReports(), 1u) << "refused: its minutes are in its file";
    EXPECT_FALSE(storeSaved());
    // The store throws again as the core goes: the destructor lets nothing out (it would end the process).
    core.reset();
    EXPECT_FALSE(storeSaved());
}

TEST_P(SessionEndSaves, APlayTimeSaveThatThrowsStillLetsThePopupStoreBeSaved) {
    auto store = makeStore();
    store->setEntry("1001-5", "1800000000000");
    auto core = makeCore(store);
    startReporting<FailingReportTask>(*core);

    EXPECT_NO_THROW(end(*core, GetParam()));
    EXPECT_TRUE(storeSaved());
    core.reset();
}

INSTANTIATE_TEST_SUITE_P(BothEnds, SessionEndSaves, ::testing::Values(End::unInit, End::atExit),
                         [](const ::testing::TestParamInfo<End>& info) {
                             return std::string(info.param == End::unInit ? "UnInit" : "AtExit");
                         });

}  // namespace
