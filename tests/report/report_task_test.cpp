// The report task's four jobs on a manual clock (no real minutes pass), with a game service that
// answers as each case needs: play-time schedule, retries, the last report and its unsent file,
// heartbeats, over-immersion notices, the shutdown schedule and its notices, and shutdown while a
// report runs.
#include "sdk/report/ReportTask.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/clients/GameService.h"
#include "sdk/tasks/ManualTimerClock.h"
#include "tests/report/FakeGameService.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileMode.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessCensus.h"
#include "tests/support/ReportTestSupport.h"

namespace {

using namespace std::chrono_literals;
using report_test::Notice;
using report_test::Session;
using sdk::ManualTimerClock;
using sdk::ReportTask;
using sdk::SignInSource;
using Sev = sdk::log::Severity;

using report_test::FakeGameService;
using Answer = FakeGameService::Answer;

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The unsent reports of a folder: transaction id to minutes.
std::map<std::string, std::int64_t> unsentIn(const std::string& folder) {
    std::map<std::string, std::int64_t> found;
    static const std::regex minutes(R"re("playtime": ([0-9]+))re");
    static const std::regex transaction(R"re("transaction_id": "([^"]+)")re");
    for (const auto& name : filesIn(folder)) {
        const std::string text = readFile(folder + "/" + name);
        std::smatch m;
        std::smatch t;
        EXPECT_TRUE(std::regex_search(text, m, minutes) && std::regex_search(text, t, transaction)) << text;
        if (!m.empty() && !t.empty()) found[t[1]] = std::stoll(m[1]);
    }
    return found;
}

// The minutes the service took plus those in unsent files, once per transaction id.
std::int64_t countedOnce(const std::vector<FakeGameService::Delivered>& delivered,
                         const std::map<std::string, std::int64_t>& unsent) {
    std::map<std::string, std::int64_t> all = unsent;
    for (const auto& d : delivered) all[d.transactionId] = d.minutes;
    std::int64_t sum = 0;
    for (const auto& [id, minutes] : all) sum += minutes;
    return sum;
}

// Every unsent report's file in the folders given: transaction id to the minutes of each file holding it.
std::map<std::string, std::vector<std::int64_t>> unsentFilesIn(const std::vector<std::string>& folders) {
    std::map<std::string, std::vector<std::int64_t>> found;
    static const std::regex minutes(R"re("playtime": ([0-9]+))re");
    static const std::regex transaction(R"re("transaction_id": "([^"]+)")re");
    for (const auto& folder : folders) {
        for (const auto& name : filesIn(folder)) {
            const std::string text = readFile(folder + "/" + name);
            std::smatch m;
            std::smatch t;
            if (std::regex_search(text, m, minutes) && std::regex_search(text, t, transaction)) {
                found[t[1]].push_back(std::stoll(m[1]));
            }
        }
    }
    return found;
}

// Each transaction id in one file, and the minutes of each (the first file's, for the count).
::testing::AssertionResult eachIdInOneFile(const std::map<std::string, std::vector<std::int64_t>>& files) {
    for (const auto& [id, minutes] : files) {
        if (minutes.size() != 1) {
            auto failure = ::testing::AssertionFailure()
                           << id << " is in " << minutes.size() << " files, with";
            for (const auto m : minutes) failure << " " << m;
            return failure << " minutes";
        }
    }
    return ::testing::AssertionSuccess();
}

std::map<std::string, std::int64_t> minutesOf(const std::map<std::string, std::vector<std::int64_t>>& files) {
    std::map<std::string, std::int64_t> minutes;
    for (const auto& [id, each] : files) minutes[id] = each.front();
    return minutes;
}

// Called before each removal the process makes (remove(3), which std::filesystem::remove uses): what the
// folders hold then is what a kill -9 at that point leaves.
std::mutex beforeRemoveMutex;
std::function<void(const std::string&)> beforeRemove;

}  // namespace

extern "C" int remove(const char* path) noexcept {
    using Remove = int (*)(const char*);
    static const auto next = reinterpret_cast<Remove>(::dlsym(RTLD_NEXT, "remove"));
    {
        std::lock_guard<std::mutex> lock(beforeRemoveMutex);
        if (beforeRemove && path) beforeRemove(path);
    }
    return next(path);
}

namespace {

using orlix::test::modeOf;

class ReportTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        report_test::clearNotices();
        char pattern[] = "/tmp/orlix-report-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dataHome = pattern;
        // The player's home too: the unsent reports' own folder, when the data folder's is not used,
        // lies there.
        home = dataHome + "/home";
        std::filesystem::create_directory(home);
        for (auto& [name, saved] : savedEnvironment) {
            const char* previous = getenv(name.c_str());
            saved = previous ? std::optional<std::string>(previous) : std::nullopt;
        }
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        session = std::make_unique<Session>();
        session->profile->update([](sdk::InternalGameProfile& p) {
            p.playtimeInterval = 1800;
            p.playtimeRetryInterval = 300;
            p.heartbeatInterval = 300;
        });
    }
    void TearDown() override {
        if (task) task->UnInit();
        task.reset();
        session.reset();
        for (const auto& [name, saved] : savedEnvironment) {
            if (saved) {
                setenv(name.c_str(), saved->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::error_code error;
        std::filesystem::remove_all(dataHome, error);
    }

    void makeTask() {
        task = std::make_shared<ReportTask>([] { return std::string("https://api.test"); }, game, clock);
    }
    // A session that reports play time, played for `played`, then UnInit.
    void playThenUnInit(std::chrono::nanoseconds played) {
        makeTask();
        task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
        advanceAfterWaits(1, played);
        task->UnInit();
    }
    // A fresh session reporting play time, on a fresh clock, against a fresh service that answers as
    // `answers` sets it.
    void startAfresh(const std::function<void(FakeGameService&)>& answers) {
        clock = std::make_shared<ManualTimerClock>();
        game = std::make_shared<FakeGameService>();
        answers(*game);
        makeTask();
        task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    }
    // Lets `rounds` ticks of the play-time timer pass, each at the wait the timer set; afterEach (when
    // given) runs once the job waits again, with the time played so far. Answers the time played.
    std::chrono::nanoseconds tickRounds(std::size_t rounds,
                                        const std::function<void(std::chrono::nanoseconds)>& afterEach = {}) {
        std::chrono::nanoseconds played{0};
        for (std::size_t round = 1; round <= rounds; ++round) {
            EXPECT_TRUE(clock->awaitWaitsBegun(round));
            const auto wait = clock->nextTimeout();
            if (!wait) {
                ADD_FAILURE() << "the timer set no wait";
                break;
            }
            clock->advance(*wait);
            played += *wait;
            EXPECT_TRUE(clock->awaitWaitsBegun(round + 1));
            if (afterEach) afterEach(played);
        }
        return played;
    }
    // Moves the clock once the given number of waits has begun (so the timer waits on this deadline).
    void advanceAfterWaits(std::size_t waits, std::chrono::nanoseconds step) {
        ASSERT_TRUE(clock->awaitWaitsBegun(waits));
        clock->advance(step);
    }
    // No unsent file can be written: a plain file stands where the data folder's ORLIX folder and the
    // player's own folder would be made. unblockUnsentFolders takes both away, with what lay there.
    void blockUnsentFolders() {
        std::ofstream(dataHome + "/ORLIX") << "in the way";
        std::ofstream(home + "/.local") << "in the way";
        std::ofstream(homeFallback()) << "in the way";
    }
    void unblockUnsentFolders() {
        std::filesystem::remove_all(dataHome + "/ORLIX");
        std::filesystem::remove_all(home + "/.local");
        std::filesystem::remove_all(homeFallback());
    }
    // The last folder tried, where ~/.local/share is refused too.
    std::string homeFallback() const { return home + "/.ORLIX-" + std::to_string(::geteuid()); }
    std::string unsentFolder(const std::string& label) const {
        return dataHome + "/ORLIX" + label + "/Logs/Unsent";
    }
    std::string ownUnsentFolder(const std::string& label) const {
        return home + "/.local/share/ORLIX" + label + "-" + std::to_string(::geteuid()) + "/Logs/Unsent";
    }

    std::string dataHome;
    std::string home;
    std::map<std::string, std::optional<std::string>> savedEnvironment{{"XDG_DATA_HOME", {}}, {"HOME", {}}};
    std::unique_ptr<Session> session;
    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    std::shared_ptr<FakeGameService> game = std::make_shared<FakeGameService>();
    std::shared_ptr<ReportTask> task;
};

// ---- play time ---------------------------------------------------------------------------------------

TEST_F(ReportTaskTest, PlaytimeOnScheduleRetriedAfterFailureAndSavedWhenTheLastReportFails) {
    session->config->update([](sdk::InternalConfig& c) { c.environmentLabel = L"DEV"; });
    game->script({Answer::httpError, Answer::ok, Answer::ok, Answer::httpError});
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);

    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(1800000ms));
    clock->advance(30min);  // first report: 30 minutes, refused
    ASSERT_TRUE(game->awaitCalls(1));
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(300000ms)) << "retry interval";
    clock->advance(5min);  // the retry reports every minute since the last success: 35
    ASSERT_TRUE(game->awaitCalls(2));
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(1800000ms))
        << "normal period again";
    clock->advance(30min);  // counted afresh from the last success
    ASSERT_TRUE(game->awaitCalls(3));
    advanceAfterWaits(4, 20min);
    task->UnInit();  // the last report (20 minutes) fails: saved

    const auto calls = game->calls();
    ASSERT_EQ(calls.size(), 4u);
    const std::vector<std::int32_t> minutes{calls[0].minutes, calls[1].minutes, calls[2].minutes,
                                            calls[3].minutes};
    EXPECT_EQ(minutes, (std::vector<std::int32_t>{30, 35, 30, 20}));
    std::set<std::string> transactionIds;
    for (const auto& call : calls) {
        EXPECT_EQ(call.host, "https://api.test");
        EXPECT_EQ(call.gameId, "G1");
        EXPECT_EQ(call.accessToken, "tok-123");
        EXPECT_EQ(call.transactionId.size(), 36u);
        EXPECT_NE(call.thread, std::this_thread::get_id());
        transactionIds.insert(call.transactionId);
    }
    EXPECT_EQ(transactionIds.size(), 4u) << "a new transaction id for every report";

    const auto errors = session->journal->events("pcsdk.onerror");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].params,
              (std::map<std::string, std::string>{{"error_type", "10154"},
                                                  {"error_func", "INTERNAL_SET_PLAYTIME"},
                                                  {"error_msg", "Game call api http(s) error"},
                                                  {"error_external", "403"}}));
    const auto delivered = session->journal->events("pcsdk.onplaytime");
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].params, (std::map<std::string, std::string>{{"play_time", "1035"}}));
    EXPECT_EQ(delivered[1].params, (std::map<std::string, std::string>{{"play_time", "1030"}}));
    EXPECT_EQ(session->user->get().externalError, 403);
    EXPECT_TRUE(session->queue->empty()) << "a failed report never reaches OnError";

    const std::string folder = unsentFolder("DEV");
    const auto files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u) << "no temporary file is left beside it";
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(Playtime_4321_[0-9]{13}\.json)"))) << files[0];
    EXPECT_EQ(readFile(folder + "/" + files[0]),
              "{\n    \"game_id\": \"G1\",\n    \"playtime\": 20,\n"
              "    \"transaction_id\": \"" +
                  calls[3].transactionId + "\",\n    \"member_no\": 4321\n}");
}

TEST_F(ReportTaskTest, AMemberNumberAbove2To63NamesTheUnsentFileAndIsItsMemberNumber) {
    session->user->update([](sdk::InternalUserInfo& u) { u.memberNo = 18446744073709551615ull; });
    game->script({Answer::httpError});
    playThenUnInit(20min);  // the last report fails: saved

    const std::string folder = unsentFolder("");
    const auto files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(Playtime_18446744073709551615_[0-9]{13}\.json)")))
        << files[0];
    const std::string text = readFile(folder + "/" + files[0]);
    EXPECT_NE(text.find("\"member_no\": 18446744073709551615\n"), std::string::npos) << text;
}

TEST_F(ReportTaskTest, LastReportDeliveredOrUnderAMinuteLeavesNoFile) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds playedBeforeStop;
        Answer answer;
        std::size_t expectedCalls;
    };
    const Case cases[] = {
        {"delivered at stop", 20min, Answer::ok, 1},
        {"answer without a record counts as delivered", 20min, Answer::noClosure, 1},
        {"under a minute: nothing sent, nothing saved", 59s, Answer::httpError, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock = std::make_shared<ManualTimerClock>();
        game = std::make_shared<FakeGameService>();
        game->script({c.answer});
        makeTask();
        task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
        advanceAfterWaits(1, c.playedBeforeStop);
        task->UnInit();
        const auto calls = game->calls();
        ASSERT_EQ(calls.size(), c.expectedCalls);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].minutes, 20);
        }
        EXPECT_TRUE(filesIn(unsentFolder("")).empty());
        task.reset();
    }
}

TEST_F(ReportTaskTest, AnswerWithoutRecordCountsAsDeliveredAndRestartsTheCount) {
    game->script({Answer::noClosure, Answer::ok});
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    advanceAfterWaits(1, 30min);
    ASSERT_TRUE(game->awaitCalls(1));
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(1800000ms));
    clock->advance(30min);
    ASSERT_TRUE(game->awaitCalls(2));
    EXPECT_EQ(game->calls()[1].minutes, 30);
    EXPECT_TRUE(session->journal->events("pcsdk.onerror").empty());
}

TEST_F(ReportTaskTest, ReportThatThrowsIsRetriedAndTheThreadLives) {
    game->script({Answer::throwOnSend, Answer::ok});
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    advanceAfterWaits(1, 30min);
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(300000ms));
    clock->advance(5min);
    ASSERT_TRUE(game->awaitCalls(2));
    EXPECT_EQ(game->calls()[1].minutes, 35);
}

TEST_F(ReportTaskTest, IntervalsAreCheckedOnTheStoredValuesAndClampedOnlyForTheTimer) {
    struct Case {
        const char* name;
        std::int32_t interval;
        std::int32_t retry;
        bool expectTimer;
        std::int64_t expectedPeriodMs;
        std::int64_t expectedRetryMs;
    };
    const Case cases[] = {
        {"defaults", 1800, 300, true, 1800000, 300000},
        {"largest interval", INT32_MAX, INT32_MAX, true, INT32_MAX, INT32_MAX},
        {"retry of 0 waits a second", 60, 0, true, 60000, 1000},
        {"negative retry waits a second", 60, -5, true, 60000, 1000},
        {"interval 1 s still reports", 1, 300, true, 1000, 300000},
        {"interval 0 reports nothing", 0, 300, false, 0, 0},
        {"negative interval reports nothing", -1, 300, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orlix::test::LogCapture log(Sev::debug);
        clock = std::make_shared<ManualTimerClock>();
        game = std::make_shared<FakeGameService>();
        game->script({Answer::httpError});
        session->profile->update([&](sdk::InternalGameProfile& p) {
            p.playtimeInterval = c.interval;
            p.playtimeRetryInterval = c.retry;
        });
        makeTask();
        task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
        EXPECT_TRUE(log.has(Sev::debug, std::string("    [Playtime] need to report : ") +
                                            (c.expectTimer ? "true" : "false")));
        if (c.expectTimer) {
            ASSERT_TRUE(clock->awaitWaitsBegun(1));
            EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(c.expectedPeriodMs));
            clock->advance(std::chrono::milliseconds(c.expectedPeriodMs) + 1min);  // a failed report
            ASSERT_TRUE(clock->awaitWaitsBegun(2));
            EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(c.expectedRetryMs));
        }
        task->UnInit();
        task.reset();
    }
}

TEST_F(ReportTaskTest, UnsentFileThatCannotBeWrittenIsOnlyLogged) {
    blockUnsentFolders();
    session->config->update([](sdk::InternalConfig& c) { c.environmentLabel = L""; });
    orlix::test::LogCapture log(Sev::debug);
    game->script({Answer::httpError});
    playThenUnInit(3min);
    ASSERT_EQ(game->calls().size(), 1u);
    EXPECT_TRUE(log.hasContaining(Sev::debug, ", saved : false"));
    EXPECT_FALSE(log.hasContaining(Sev::debug, ", saved : true"));
}

// The last report's minutes are on the disk before the report leaves, so neither a service that never
// answers nor a process that ends first loses them; the file goes once the service accepted it.
TEST_F(ReportTaskTest, LastReportIsSavedBeforeItLeavesAndItsFileGoesOnlyWhenTheServiceAcceptsIt) {
    struct Case {
        const char* name;
        std::function<void(FakeGameService&)> outcome;
        bool fileRemains;
    };
    const Case cases[] = {
        {"accepted", [](FakeGameService& g) { g.answerPending(Answer::ok); }, false},
        {"accepted, the answer without a record",
         [](FakeGameService& g) { g.answerPending(Answer::noClosure); }, false},
        {"refused", [](FakeGameService& g) { g.answerPending(Answer::httpError); }, true},
        {"never answered (the transport let it go at exit)", [](FakeGameService& g) { g.dropPending(); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(unsentFolder(""));
        clock = std::make_shared<ManualTimerClock>();
        game = std::make_shared<FakeGameService>();
        game->holdAsync();
        playThenUnInit(20min);  // returns with the report still on its way

        const auto calls = game->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0].waited) << "the last report is not waited for";
        EXPECT_EQ(calls[0].minutes, 20);
        ASSERT_EQ(game->pending(), 1u);
        EXPECT_EQ(ReportTask::finalReportsInFlight(), 1u);
        EXPECT_FALSE(ReportTask::awaitFinalReports(0ms));
        const auto files = filesIn(unsentFolder(""));
        ASSERT_EQ(files.size(), 1u) << "written before the report left";
        EXPECT_EQ(readFile(unsentFolder("") + "/" + files[0]),
                  "{\n    \"game_id\": \"G1\",\n    \"playtime\": 20,\n    \"transaction_id\": \"" +
                      calls[0].transactionId + "\",\n    \"member_no\": 4321\n}");

        c.outcome(*game);
        EXPECT_EQ(ReportTask::finalReportsInFlight(), 0u);
        EXPECT_TRUE(ReportTask::awaitFinalReports(0ms));
        EXPECT_EQ(filesIn(unsentFolder("")).size(), c.fileRemains ? 1u : 0u);
        task.reset();
    }
}

TEST_F(ReportTaskTest, LastReportTheTransportRefusesKeepsItsFileAndIsNotInFlight) {
    game->script({Answer::throwOnSend});
    playThenUnInit(3min);
    ASSERT_EQ(game->calls().size(), 1u);
    EXPECT_EQ(ReportTask::finalReportsInFlight(), 0u);
    EXPECT_EQ(filesIn(unsentFolder("")).size(), 1u);
}

// A periodic report on its way when the session ends is not given up: it runs on after UnInit (which
// waits for nothing), its minutes in its unsent file until the service accepts it, counted among the
// reports in flight after their session; the last report carries only the minutes played after its
// start. 30 minutes, then 5 more: 35 in all, each minute once, whatever the answer.
TEST_F(ReportTaskTest, AReportOnItsWayWhenTheSessionEndsRunsOnAndTheLastReportCarriesOnlyTheMinutesAfterIt) {
    struct Case {
        const char* name;
        std::function<void(FakeGameService&)> outcome;
        bool fileRemains;
    };
    const Case cases[] = {
        {"accepted after UnInit", [](FakeGameService& g) { g.answerPending(Answer::ok); }, false},
        {"refused after UnInit", [](FakeGameService& g) { g.answerPending(Answer::httpError); }, true},
        {"the transport failed after UnInit (the service may have it)",
         [](FakeGameService& g) { g.answerPending(Answer::transportFailure); }, true},
        {"never sent, after UnInit (nothing else carries its minutes)",
         [](FakeGameService& g) { g.answerPending(Answer::notSent); }, true},
        {"never answered (the transport let it go at exit)", [](FakeGameService& g) { g.dropPending(); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(unsentFolder(""));
        session->journal->clear();
        clock = std::make_shared<ManualTimerClock>();
        game = std::make_shared<FakeGameService>();
        game->holdAsync();
        makeTask();
        task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
        advanceAfterWaits(1, 30min);
        ASSERT_TRUE(game->awaitHeld());
        clock->advance(5min);  // played on while the report waits

        auto unInit = std::async(std::launch::async, [this] { task->UnInit(); });
        const bool quick = unInit.wait_for(report_test::kPatience) == std::future_status::ready;
        while (!quick && game->pending() > 0) game->dropPending();
        unInit.get();
        ASSERT_TRUE(quick) << "UnInit waited for the report's answer";

        const auto calls = game->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].minutes, 30);
        EXPECT_EQ(calls[1].minutes, 5) << "only the minutes after the start of the report on its way";
        EXPECT_FALSE(calls[1].waited);
        EXPECT_EQ(ReportTask::finalReportsInFlight(), 2u) << "both run on; the exit's grace waits for both";
        const auto files = unsentIn(unsentFolder(""));
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files.at(calls[0].transactionId), 30);
        EXPECT_EQ(files.at(calls[1].transactionId), 5);

        c.outcome(*game);
        EXPECT_EQ(ReportTask::finalReportsInFlight(), 1u);
        game->answerPending(Answer::ok);  // the last report
        EXPECT_EQ(ReportTask::finalReportsInFlight(), 0u);
        const auto left = unsentIn(unsentFolder(""));
        EXPECT_EQ(left.size(), c.fileRemains ? 1u : 0u);
        EXPECT_EQ(left.count(calls[0].transactionId), c.fileRemains ? 1u : 0u);
        EXPECT_EQ(countedOnce(game->delivered(), left), 35);
        // Its session is over: a failure now is logged, not announced, and touches no user record.
        EXPECT_TRUE(session->journal->events("pcsdk.onerror").empty());
        EXPECT_EQ(session->user->get().externalError, 0);
        task.reset();
    }
}

// A failure of the transport says nothing of what the service did: it may have taken the report. Its
// minutes stay in its file, with its transaction id, and the report goes again unchanged at the retry
// interval, before any new minute. A refusal then says nothing of the first sending: the report is kept
// in its file for the platform's side, its minutes never carried, and the minutes played since (in a
// file of their own from the retry's tick) leave in a report of their own. The seconds past the last
// whole minute still go with the report after it. 36 minutes played, 36 counted.
TEST_F(ReportTaskTest, AReportTheServiceMayHaveTakenGoesAgainUnchangedAndARefusalThenKeepsItInItsFile) {
    game->script({Answer::transportFailure, Answer::httpError, Answer::ok, Answer::ok});
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    advanceAfterWaits(1, 30min + 20s);
    ASSERT_TRUE(game->awaitCalls(1));
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(300000ms)) << "the retry";
    EXPECT_EQ(unsentIn(unsentFolder("")),
              (std::map<std::string, std::int64_t>{{game->calls()[0].transactionId, 30}}));
    clock->advance(5min);  // sent again, refused: kept; the 5 minutes since go in a report of their own
    ASSERT_TRUE(game->awaitCalls(3));
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(1800000ms));
    clock->advance(40s);  // 20 s and 40 s: the minute of the last report
    task->UnInit();

    const auto calls = game->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].minutes, 30);
    EXPECT_EQ(calls[1].minutes, 30);
    EXPECT_EQ(calls[1].transactionId, calls[0].transactionId);
    EXPECT_EQ(calls[2].minutes, 5);
    EXPECT_NE(calls[2].transactionId, calls[0].transactionId);
    EXPECT_EQ(calls[3].minutes, 1);
    const auto files = unsentIn(unsentFolder(""));
    EXPECT_EQ(files, (std::map<std::string, std::int64_t>{{calls[0].transactionId, 30}}));
    EXPECT_EQ(countedOnce(game->delivered(), files), 36);
    EXPECT_EQ(session->journal->events("pcsdk.onerror").size(), 2u) << "both failures are the session's";
}

// A report the transport never sent (a refused connection: no byte of it left the machine) cannot
// have reached the service. While the session runs it goes back to the retry as a refusal does: its
// minutes go to a new transaction id, in that report's file first, and then its file goes; the retry
// carries them with those played since, in one report. A player offline for several periods has one
// report (and one file) when the network is back, not a file per period. The session's last report,
// never sent, keeps its file: nothing else carries its minutes.
TEST_F(ReportTaskTest, AReportNeverSentGoesBackToTheRetryAndTheLastOneKeepsItsFile) {
    game->script({Answer::notSent, Answer::notSent, Answer::ok, Answer::notSent});
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    advanceAfterWaits(1, 30min);  // 30 minutes, never sent
    ASSERT_TRUE(game->awaitCalls(1));
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(300000ms)) << "the retry";
    const auto carried = unsentIn(unsentFolder(""));
    ASSERT_EQ(carried.size(), 1u) << "its file went once its minutes were in the next report's";
    EXPECT_NE(carried.begin()->first, game->calls()[0].transactionId);
    EXPECT_EQ(carried.begin()->second, 30);
    clock->advance(5min);  // 35, never sent
    ASSERT_TRUE(game->awaitCalls(2));
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(300000ms));
    EXPECT_EQ(game->calls()[1].transactionId, carried.begin()->first);
    const auto carriedAgain = unsentIn(unsentFolder(""));
    ASSERT_EQ(carriedAgain.size(), 1u);
    EXPECT_EQ(carriedAgain.begin()->second, 35);
    clock->advance(5min);  // 40: accepted
    ASSERT_TRUE(game->awaitCalls(3));
    advanceAfterWaits(4, 7min);
    task->UnInit();  // the last report, 7 minutes, never sent: kept

    const auto calls = game->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].minutes, 30);
    EXPECT_EQ(calls[1].minutes, 35);
    EXPECT_EQ(calls[2].minutes, 40);
    EXPECT_EQ(calls[3].minutes, 7);
    const auto files = unsentIn(unsentFolder(""));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.at(calls[3].transactionId), 7);
    EXPECT_EQ(countedOnce(game->delivered(), files), 47);
    EXPECT_EQ(session->journal->events("pcsdk.onerror").size(), 3u) << "each failure is the session's";
}

// The start of the unreported time moves by the whole minutes a report carried, never to the moment it
// was made: the seconds past the last whole minute go with the next report. 4 minutes played, 4 sent.
TEST_F(ReportTaskTest, SecondsPastTheLastWholeMinuteGoWithTheNextReport) {
    session->profile->update([](sdk::InternalGameProfile& p) { p.playtimeInterval = 60; });
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    advanceAfterWaits(1, 90s);  // 1 minute and 30 s
    ASSERT_TRUE(game->awaitCalls(1));
    advanceAfterWaits(2, 60s);  // 2 minutes 30 s in all
    ASSERT_TRUE(game->awaitCalls(2));
    advanceAfterWaits(3, 60s);  // 3 minutes 30 s
    ASSERT_TRUE(game->awaitCalls(3));
    advanceAfterWaits(4, 30s);  // 4 minutes: the timer waits on
    task->UnInit();
    std::int32_t sent = 0;
    for (const auto& call : game->calls()) sent += call.minutes;
    EXPECT_EQ(game->calls().size(), 4u);
    EXPECT_EQ(sent, 4);
}

// ---- what an answer makes of a report's minutes -----------------------------------------------------

// Whatever the service answers, every whole minute played is counted once: the minutes the service
// took and those in unsent files, once per transaction id. A success code is a delivery, whatever
// comes with it. An answer that says nothing of the report (no code, a 5xx, none by the deadline)
// leaves it unsettled: it goes again unchanged, under its transaction id, at the retry interval, its
// file kept until then, and no new minutes leave before it is settled. A refusal (a 4xx, a code other
// than 0, a report never sent) of a first sending gives its minutes to the next report, in its file
// from the same tick. Where no file can be written, the same.
TEST_F(ReportTaskTest, EveryMinuteIsCountedOnceWhateverTheServiceAnswers) {
    enum class Then { accepted, refused, unsettled };
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // then every report is accepted
        Then then;                    // what the first answer makes of the first report
        std::size_t sendsOfTheFirst;  // how often the first report goes, under its transaction id
    };
    const Case cases[] = {
        {"{\"code\":0,\"value\":null}", {Answer::valueNull}, Then::accepted, 1},
        {"200 without a code", {Answer::noCode}, Then::unsettled, 2},
        {"503", {Answer::serverError}, Then::unsettled, 2},
        {"504 after the service took it", {Answer::gatewayTimeout}, Then::unsettled, 2},
        {"no answer by the deadline after the service took it", {Answer::timedOut}, Then::unsettled, 2},
        {"403", {Answer::httpError}, Then::refused, 1},
        {"code 7", {Answer::refusedCode}, Then::refused, 1},
        {"never sent", {Answer::notSent}, Then::refused, 1},
        {"503, then never sent when it goes again",
         {Answer::serverError, Answer::notSent},
         Then::unsettled,
         3},
    };
    for (const bool withFile : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (withFile ? ", with its unsent file" : ", no file can be written"));
            unblockUnsentFolders();
            if (!withFile) blockUnsentFolders();
            clock = std::make_shared<ManualTimerClock>();
            game = std::make_shared<FakeGameService>();
            game->script(c.answers);
            makeTask();
            task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
            std::chrono::nanoseconds played{0};
            for (std::size_t round = 1; round <= 4; ++round) {
                ASSERT_TRUE(clock->awaitWaitsBegun(round));
                const auto wait = clock->nextTimeout();
                ASSERT_TRUE(wait);
                if (round == 2) {
                    EXPECT_EQ(*wait, c.then == Then::accepted ? 1800000ms : 300000ms);
                    const auto first = game->calls().at(0);
                    EXPECT_EQ(first.minutes, 30);
                    const auto files = unsentIn(unsentFolder(""));
                    if (withFile && c.then == Then::unsettled) {
                        EXPECT_EQ(files, (std::map<std::string, std::int64_t>{{first.transactionId, 30}}))
                            << "its file stays while it is unsettled";
                    } else if (withFile && c.then == Then::refused) {
                        ASSERT_EQ(files.size(), 1u) << "its minutes in the next report's file";
                        EXPECT_NE(files.begin()->first, first.transactionId);
                        EXPECT_EQ(files.begin()->second, 30);
                    } else {
                        EXPECT_TRUE(files.empty());
                    }
                }
                clock->advance(*wait);
                played += *wait;
            }
            ASSERT_TRUE(clock->awaitWaitsBegun(5));
            task->UnInit();  // nothing played since the last report

            const auto calls = game->calls();
            ASSERT_GE(calls.size(), 2u);
            std::size_t sendsOfTheFirst = 0;
            for (const auto& call : calls) {
                if (call.transactionId != calls[0].transactionId) continue;
                ++sendsOfTheFirst;
                EXPECT_EQ(call.minutes, 30) << "sent again unchanged";
            }
            EXPECT_EQ(sendsOfTheFirst, c.sendsOfTheFirst);
            if (c.then == Then::refused) {
                EXPECT_EQ(calls[1].minutes, 35) << "its minutes go with the next report";
            }
            const auto left = unsentIn(unsentFolder(""));
            EXPECT_TRUE(left.empty()) << "every report was accepted in the end";
            EXPECT_EQ(countedOnce(game->delivered(), left), played / 1min);
            task.reset();
        }
    }
}

// Once a report may have reached the service (its first sending taken, then a 504, a 503 or no answer
// by the deadline), a refusal of its resend says nothing of that first sending: the report is kept in
// its file (or, with no file, stays unknown and goes again), and its minutes are never carried into
// another report. Every minute played is counted once, with and without a folder for the files.
TEST_F(ReportTaskTest, ARefusalOfAResendNeverCountsAMinuteTwice) {
    const std::vector<Answer> firsts = {Answer::gatewayTimeout, Answer::noCode, Answer::timedOut};
    const std::vector<Answer> refusals = {Answer::httpError, Answer::refusedCode};
    for (const bool withFile : {true, false}) {
        for (const Answer first : firsts) {
            for (const Answer refusal : refusals) {
                SCOPED_TRACE(std::string(withFile ? "with its file" : "no file can be written") +
                             ", first answer " + std::to_string(static_cast<int>(first)) + ", refusal " +
                             std::to_string(static_cast<int>(refusal)));
                unblockUnsentFolders();
                if (!withFile) blockUnsentFolders();
                // Every report's first sending is taken and answered so; every later one refused.
                startAfresh([&](FakeGameService& g) { g.answerByArrival(first, refusal); });
                const auto played = tickRounds(6);
                task->UnInit();

                const auto left = unsentIn(unsentFolder(""));
                EXPECT_EQ(countedOnce(game->delivered(), left), played / 1min);
                std::map<std::string, std::set<std::int32_t>> sentWith;
                for (const auto& call : game->calls()) sentWith[call.transactionId].insert(call.minutes);
                for (const auto& [id, minutes] : sentWith) {
                    EXPECT_EQ(minutes.size(), 1u) << id << " went with other minutes";
                }
                task.reset();
            }
        }
    }
}

// At each tick of the play-time timer every minute counted so far is with the service or in an unsent
// file under the transaction id it will leave with: the minutes of a refused report (carried into the
// next report's file before its own goes) and those counted while a report is unknown (in the next
// report's file beside the unknown one's). A kill loses at most the minutes since the last tick.
TEST_F(ReportTaskTest, EveryMinuteCountedIsWithTheServiceOrInAFileAtEachTick) {
    struct Case {
        const char* name;
        Answer answer;  // to every report
    };
    const Case cases[] = {
        {"a service that refuses everything", Answer::httpError},
        {"a service whose answers cannot be read", Answer::noCode},
        {"a service that answers 503", Answer::serverError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unblockUnsentFolders();
        startAfresh([&](FakeGameService& g) { g.script(std::vector<Answer>(20, c.answer)); });
        tickRounds(5, [&](std::chrono::nanoseconds played) {
            EXPECT_EQ(countedOnce(game->delivered(), unsentIn(unsentFolder(""))), played / 1min)
                << "after the tick at " << played / 1min << " minutes";
        });
        task->UnInit();
        task.reset();
    }
}

// A report whose outcome is unknown (a 503: the service did not take it) that no file could hold when it
// was made, because no folder could be written then: once a folder can be written again, its minutes
// are still only in memory, tick after tick, so a kill -9 loses them, far more than the minutes since
// the last tick. Its file, under its own transaction id, counts nothing twice.
TEST_F(ReportTaskTest, AnUnknownReportWithoutAFileGetsOneOnceAFolderCanBeWritten) {
    blockUnsentFolders();
    game->script(std::vector<Answer>(10, Answer::serverError));
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    advanceAfterWaits(1, 30min);  // 503, no file
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    unblockUnsentFolders();
    std::int64_t played = 30;
    for (std::size_t round = 2; round <= 4; ++round) {
        advanceAfterWaits(round, 5min);  // sent again, 503 again
        played += 5;
        ASSERT_TRUE(clock->awaitWaitsBegun(round + 1));
        EXPECT_EQ(countedOnce(game->delivered(), unsentIn(unsentFolder(""))), played)
            << "what a kill -9 after the tick at " << played << " minutes leaves";
    }
    task->UnInit();
}

// Reports made while no folder could take a file (their minutes in memory only), with a retry interval of
// one second: at the first tick a folder takes a file again, every minute counted goes to the disk before
// that tick's report leaves, whether a whole minute is due then or not. The child plays on the manual clock
// and is killed (SIGKILL: nothing of the library runs after it) while that report is on its way, held by
// the service; what the folders hold then counts every minute once. Both minutes carried from refusal to
// refusal and those counted while an earlier report is unknown (a 503) are in memory only until then.
struct KilledCase {
    const char* name;
    Answer answer;                     // to every report
    std::chrono::seconds noFolderFor;  // of play
};
const KilledCase kKilledCases[] = {
    {"a service that refuses every report", Answer::httpError, std::chrono::seconds(90)},
    {"a service that answers 503, a minute counted while a report is unknown", Answer::serverError,
     std::chrono::seconds(150)},
};
constexpr const char* kKilledCaseVariable = "ORLIX_TEST_KILLED_CASE";

TEST_F(ReportTaskTest, DISABLED_KilledAtTheFirstTickAFolderTakesAFileAgain) {
    const char* index = getenv(kKilledCaseVariable);
    ASSERT_NE(index, nullptr);
    const KilledCase& c = kKilledCases[std::stoul(index)];
    session->profile->update([](sdk::InternalGameProfile& p) {
        p.playtimeInterval = 60;
        p.playtimeRetryInterval = 1;
    });
    blockUnsentFolders();
    game->script(std::vector<Answer>(1000, c.answer));
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    std::chrono::nanoseconds played{0};
    std::size_t round = 1;
    for (; played < c.noFolderFor; ++round) {
        ASSERT_TRUE(clock->awaitWaitsBegun(round));
        const auto wait = clock->nextTimeout();
        ASSERT_TRUE(wait);
        clock->advance(*wait);
        played += *wait;
    }
    ASSERT_TRUE(clock->awaitWaitsBegun(round));
    ASSERT_TRUE(filesIn(unsentFolder("")).empty());
    unblockUnsentFolders();
    game->holdNextCall();
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(1000ms)) << "the retry";
    clock->advance(1s);
    played += 1s;
    ASSERT_TRUE(game->awaitHeld());
    std::printf("data-home=%s\ncounted=%lld\n", dataHome.c_str(), static_cast<long long>(played / 1min));
    for (const auto& d : game->delivered())
        std::printf("delivered=%s:%d\n", d.transactionId.c_str(), d.minutes);
    std::fflush(stdout);
    ::raise(SIGKILL);
}

TEST(ReportTaskKilled, EveryMinuteCountedIsInAFileFromTheFirstTickAFolderTakesOne) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (std::size_t i = 0; i < std::size(kKilledCases); ++i) {
        SCOPED_TRACE(kKilledCases[i].name);
        const orlix::test::ChildResult child = orlix::test::runChild(
            {self, "--gtest_filter=ReportTaskTest.DISABLED_KilledAtTheFirstTickAFolderTakesAFileAgain",
             "--gtest_also_run_disabled_tests"},
            {}, {{kKilledCaseVariable, std::to_string(i)}});
        std::string dataHome;
        std::int64_t counted = -1;
        std::vector<FakeGameService::Delivered> delivered;
        std::istringstream lines(child.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("data-home=", 0) == 0) dataHome = line.substr(10);
            if (line.rfind("counted=", 0) == 0) counted = std::stoll(line.substr(8));
            if (line.rfind("delivered=", 0) == 0) {
                const std::size_t colon = line.rfind(':');
                delivered.push_back({line.substr(10, colon - 10), std::stoi(line.substr(colon + 1))});
            }
        }
        EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL) << child.output;
        ASSERT_FALSE(dataHome.empty()) << child.output;
        ASSERT_GE(counted, 1) << child.output;
        const std::string home = dataHome + "/home";
        const auto files =
            unsentFilesIn({dataHome + "/ORLIX/Logs/Unsent",
                           home + "/.local/share/ORLIX-" + std::to_string(::geteuid()) + "/Logs/Unsent",
                           home + "/.ORLIX-" + std::to_string(::geteuid()) + "/Logs/Unsent"});
        EXPECT_TRUE(eachIdInOneFile(files));
        EXPECT_EQ(countedOnce(delivered, minutesOf(files)), counted)
            << "every minute counted is with the service or in a file once";
        std::error_code error;
        std::filesystem::remove_all(dataHome, error);
    }
}

// A report that grows while an earlier one is unknown (a 503), whose file can no longer be rewritten
// where it lies mid-session (its folder refused since): the file keeps the minutes it held under its
// transaction id, and those counted since go on under a new one in the player's own folder. Written
// there under the same id and the old file removed after, a kill -9 between the two steps (at the
// removal) would leave one transaction id in two files with two minute counts. At each removal of an
// unsent file and after each tick: each transaction id in one file, every minute counted once.
TEST_F(ReportTaskTest, AGrowingReportWhoseFolderIsRefusedMidSessionKeepsItsFileAndGoesOnUnderANewId) {
    struct Case {
        const char* name;
        std::function<bool()> refuse;  // false: not on this machine
        std::function<void()> undo;
    };
    const std::string logs = dataHome + "/ORLIX/Logs";
    const Case cases[] = {
        {"the data folder everyone may write since (0777)",
         [&] { return ::chmod(dataHome.c_str(), 0777) == 0; }, [&] { ::chmod(dataHome.c_str(), 0700); }},
        {"Logs another user's since (as root only)",
         [&] { return ::geteuid() == 0 && ::chown(logs.c_str(), 65534, 65534) == 0; },
         [&] { (void)::chown(logs.c_str(), ::geteuid(), ::getegid()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unblockUnsentFolders();
        const std::vector<std::string> folders = {unsentFolder(""), ownUnsentFolder("")};
        std::vector<std::string> atRemoval;
        {
            std::lock_guard<std::mutex> lock(beforeRemoveMutex);
            beforeRemove = [&](const std::string& path) {
                if (path.find("/Playtime_") == std::string::npos) return;
                const auto files = unsentFilesIn(folders);
                if (const auto one = eachIdInOneFile(files); !one) atRemoval.push_back(one.message());
            };
        }
        startAfresh([](FakeGameService& g) { g.script(std::vector<Answer>(20, Answer::serverError)); });
        bool refused = false;
        std::string grownFile;
        const auto played = tickRounds(6, [&](std::chrono::nanoseconds played) {
            const auto files = unsentFilesIn(folders);
            EXPECT_TRUE(eachIdInOneFile(files)) << "after the tick at " << played / 1min << " minutes";
            EXPECT_EQ(countedOnce(game->delivered(), minutesOf(files)), played / 1min)
                << "after the tick at " << played / 1min << " minutes";
            if (played != 40min) return;
            // The unknown report of 30 minutes, and the next one of 10 (booked at 35 and 40) in the data
            // folder: its folder is then refused.
            ASSERT_EQ(filesIn(unsentFolder("")).size(), 2u);
            for (const auto& name : filesIn(unsentFolder(""))) {
                if (readFile(unsentFolder("") + "/" + name).find("\"playtime\": 10") != std::string::npos) {
                    grownFile = unsentFolder("") + "/" + name;
                }
            }
            refused = c.refuse();
        });
        task->UnInit();
        task.reset();
        {
            std::lock_guard<std::mutex> lock(beforeRemoveMutex);
            beforeRemove = nullptr;
        }
        if (refused) c.undo();
        if (!refused) {
            std::printf("[ skipped  ] %s: cannot be made here\n", c.name);
            continue;
        }
        EXPECT_TRUE(atRemoval.empty()) << "a kill -9 at a removal leaves " << atRemoval.front();
        const auto files = unsentFilesIn(folders);
        EXPECT_TRUE(eachIdInOneFile(files));
        EXPECT_EQ(countedOnce(game->delivered(), minutesOf(files)), played / 1min);
        // The grown report's file kept its 10 minutes where it lay; the 15 since went on under a new id.
        ASSERT_FALSE(grownFile.empty());
        EXPECT_NE(readFile(grownFile).find("\"playtime\": 10"), std::string::npos) << readFile(grownFile);
        const auto own = unsentFilesIn({ownUnsentFolder("")});
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own.begin()->second, std::vector<std::int64_t>{15});
    }
}

// A report whose file could not be rewritten when its minutes grew (its file holds fewer minutes than it
// carries) goes out, its outcome is unknown (a 503: not taken), and its resend is refused: kept "in its
// file", it keeps only the minutes the file held, and the others are lost for good.
TEST_F(ReportTaskTest, AReportKeptInItsFileAfterARefusedResendKeepsAllItsMinutes) {
    game->script({Answer::serverError, Answer::serverError, Answer::ok, Answer::serverError,
                  Answer::httpError, Answer::ok, Answer::ok});
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    advanceAfterWaits(1, 30min);  // X of 30: 503
    advanceAfterWaits(2, 5min);   // Y of 5 in its file; X again: 503
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    const auto calls = game->calls();
    ASSERT_EQ(calls.size(), 2u);
    std::string yFile;
    for (const auto& name : filesIn(unsentFolder(""))) {
        if (readFile(unsentFolder("") + "/" + name).find(calls[0].transactionId) == std::string::npos) {
            yFile = unsentFolder("") + "/" + name;
        }
    }
    ASSERT_FALSE(yFile.empty());
    if (!orlix::test::setImmutable(yFile, true)) {
        task->UnInit();
        GTEST_SKIP() << "the file system cannot make a file immutable here (needs root)";
    }
    std::ofstream(home + "/.local") << "in the way";  // and no fallback
    std::ofstream(homeFallback()) << "in the way";
    advanceAfterWaits(3, 5min);  // Y grows to 10, its file stays at 5; X again: taken; Y: 503
    ASSERT_TRUE(clock->awaitWaitsBegun(4));
    orlix::test::setImmutable(yFile, false);
    advanceAfterWaits(4, 5min);  // Y again: refused, kept in its file
    ASSERT_TRUE(clock->awaitWaitsBegun(5));
    task->UnInit();
    std::string sent;
    for (const auto& call : game->calls())
        sent += call.transactionId.substr(0, 8) + ":" + std::to_string(call.minutes) + " ";
    std::string left;
    for (const auto& [id, minutes] : unsentIn(unsentFolder("")))
        left += id.substr(0, 8) + ":" + std::to_string(minutes) + " ";
    EXPECT_EQ(countedOnce(game->delivered(), unsentIn(unsentFolder(""))), 45)
        << "sent " << sent << "; files " << left;
}

// A kill -9 may come between any two steps: between writing the file of the report that carries a
// refused report's minutes and removing the refused report's file included. What the folder holds at
// each removal of an unsent file must count every minute once; two files holding the same minutes
// under two transaction ids count them twice.
TEST_F(ReportTaskTest, AKillAtTheRemovalOfARefusedReportsFileCountsNoMinuteTwice) {
    game->script(std::vector<Answer>(4, Answer::httpError));
    std::vector<std::int64_t> countedAtRemoval;
    {
        std::lock_guard<std::mutex> lock(beforeRemoveMutex);
        beforeRemove = [&](const std::string& path) {
            if (path.find("/Unsent/Playtime_") == std::string::npos) return;
            countedAtRemoval.push_back(countedOnce(game->delivered(), unsentIn(unsentFolder(""))));
        };
    }
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    advanceAfterWaits(1, 30min);  // refused: its 30 minutes carried
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    task->UnInit();
    {
        std::lock_guard<std::mutex> lock(beforeRemoveMutex);
        beforeRemove = nullptr;
    }
    for (const std::int64_t counted : countedAtRemoval) {
        EXPECT_EQ(counted, 30) << "a kill -9 at this removal leaves these minutes counted for 30 played";
    }
    // The carrying report took the refused one's file in one step: one file, under the carrying id.
    const auto left = unsentIn(unsentFolder(""));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left.begin()->first, game->calls().at(0).transactionId);
    EXPECT_EQ(countedOnce(game->delivered(), left), 30);
}

// A refused report whose file cannot be removed (immutable: not even root may remove it) keeps its
// minutes there, and they are not carried: the next report carries only the minutes played since, and
// the file the carrying report was given first goes again. Every minute is counted once.
TEST_F(ReportTaskTest, ARefusedReportWhoseFileCannotBeRemovedKeepsItsMinutes) {
    game->script({Answer::httpError});
    game->holdNextCall();
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    advanceAfterWaits(1, 30min);
    ASSERT_TRUE(game->awaitHeld());
    const auto files = filesIn(unsentFolder(""));
    ASSERT_EQ(files.size(), 1u);
    const std::string refusedFile = unsentFolder("") + "/" + files[0];
    if (!orlix::test::setImmutable(refusedFile, true)) {
        game->answerPending(Answer::httpError);
        GTEST_SKIP() << "the file system cannot make a file immutable here (needs root)";
    }
    game->answerPending(Answer::httpError);
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(300000ms)) << "the retry";
    clock->advance(5min);
    ASSERT_TRUE(game->awaitCalls(2));
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    task->UnInit();
    const auto left = unsentIn(unsentFolder(""));
    orlix::test::setImmutable(refusedFile, false);

    const auto calls = game->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].minutes, 5) << "only the minutes since: the refused ones stay in their file";
    EXPECT_EQ(left, (std::map<std::string, std::int64_t>{{calls[0].transactionId, 30}}));
    EXPECT_EQ(countedOnce(game->delivered(), left), 35);
}

// Only the library's folders are changed: a data folder shared with a group (2775, setgid), one made
// under umask 002 (0775), and the target of a link at the data folder keep their modes after a
// session; ORLIX, Logs and Unsent below them are the library's, made 0700.
TEST_F(ReportTaskTest, TheDataFolderKeepsItsModeAfterASession) {
    struct Case {
        const char* name;
        mode_t mode;
        bool link;  // the data folder a link to a folder of that mode
    };
    const Case cases[] = {
        {"2775", 02775, false}, {"0775", 0775, false}, {"a link to a 0775 folder", 0775, true}};
    const std::string savedData = dataHome;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = savedData + "/data-" + std::to_string(&c - cases);
        const std::string target = c.link ? data + "-target" : data;
        std::filesystem::create_directories(target);
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        if (c.link) std::filesystem::create_directory_symlink(target, data);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        clock = std::make_shared<ManualTimerClock>();
        game = std::make_shared<FakeGameService>();
        game->script({Answer::serverError, Answer::serverError});
        playThenUnInit(31min);
        task.reset();

        EXPECT_EQ(modeOf(target), c.mode) << "the data folder keeps its mode and bits";
        const std::string unsent = data + "/ORLIX/Logs/Unsent";
        EXPECT_FALSE(filesIn(unsent).empty()) << "the report is where the platform reads it";
        for (const std::string& folder : {data + "/ORLIX", data + "/ORLIX/Logs", unsent}) {
            EXPECT_EQ(modeOf(folder), 0700u) << folder;
        }
    }
    setenv("XDG_DATA_HOME", savedData.c_str(), 1);
}

// A report unsettled when its session ends goes once more, unchanged, as a last report: not waited
// for, counted among the reports in flight for the exit's grace, its file kept until the service
// accepts it. The last report of the minutes played since goes beside it.
TEST_F(ReportTaskTest, AnUnsettledReportGoesOnceMoreUnchangedWhenTheSessionEnds) {
    struct Case {
        const char* name;
        bool withFile;
        std::function<void(FakeGameService&)> outcome;
        bool fileRemains;
    };
    const Case cases[] = {
        {"accepted", true, [](FakeGameService& g) { g.answerPending(Answer::ok); }, false},
        {"no answer again (the transport let it go at exit)", true,
         [](FakeGameService& g) { g.dropPending(); }, true},
        {"accepted, no file can be written", false, [](FakeGameService& g) { g.answerPending(Answer::ok); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unblockUnsentFolders();
        if (!c.withFile) blockUnsentFolders();
        clock = std::make_shared<ManualTimerClock>();
        game = std::make_shared<FakeGameService>();
        game->script({Answer::gatewayTimeout});
        makeTask();
        task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
        advanceAfterWaits(1, 30min);
        ASSERT_TRUE(clock->awaitWaitsBegun(2));  // the retry interval: the report is unsettled
        clock->advance(2min);
        game->holdAsync();
        task->UnInit();

        const auto calls = game->calls();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[1].transactionId, calls[0].transactionId);
        EXPECT_EQ(calls[1].minutes, 30);
        EXPECT_FALSE(calls[1].waited);
        EXPECT_NE(calls[2].transactionId, calls[0].transactionId);
        EXPECT_EQ(calls[2].minutes, 2) << "the last report carries only the minutes since";
        EXPECT_EQ(ReportTask::finalReportsInFlight(), 2u);
        if (c.withFile) {
            EXPECT_EQ(unsentIn(unsentFolder("")),
                      (std::map<std::string, std::int64_t>{{calls[0].transactionId, 30},
                                                           {calls[2].transactionId, 2}}));
        }

        c.outcome(*game);
        game->answerPending(Answer::ok);  // the last report
        EXPECT_EQ(ReportTask::finalReportsInFlight(), 0u);
        const auto left = unsentIn(unsentFolder(""));
        EXPECT_EQ(left.count(calls[0].transactionId), c.fileRemains ? 1u : 0u);
        EXPECT_EQ(countedOnce(game->delivered(), left), 32);
        task.reset();
    }
}

// Nothing between a report's file and its leaving can leave it unsettled: whatever throws there (only
// memory exhaustion can; here the API host's source) ends the report as never sent. A periodic
// report's file goes and its minutes go with the retry; a report sent again stays unsettled and goes
// again; the last report keeps its file.
TEST_F(ReportTaskTest, AThrowBeforeAReportLeavesEndsItAsNeverSent) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        int throwAt;                                   // the call of the host source that throws
        std::vector<std::chrono::nanoseconds> rounds;  // each ends a wait of the timer
        std::chrono::nanoseconds playedAfter;          // then, before UnInit
        std::vector<std::int32_t> sent;                // the minutes of each report the service got
        std::vector<std::int64_t> kept;                // the minutes left in unsent files
    };
    const Case cases[] = {
        {"a periodic report", {}, 1, {30min, 5min}, 0min, {35}, {}},
        {"a report sent again", {Answer::serverError}, 2, {30min, 5min, 5min}, 0min, {30, 30, 10}, {}},
        {"the last report", {}, 2, {30min}, 5min, {30}, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unblockUnsentFolders();
        clock = std::make_shared<ManualTimerClock>();
        game = std::make_shared<FakeGameService>();
        game->script(c.answers);
        auto hostCalls = std::make_shared<std::atomic<int>>(0);
        task = std::make_shared<ReportTask>(
            [hostCalls, throwAt = c.throwAt]() -> std::string {
                if (hostCalls->fetch_add(1) + 1 == throwAt) throw std::bad_alloc();
                return "https://api.test";
            },
            game, clock);
        task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
        std::chrono::nanoseconds played = c.playedAfter;
        for (std::size_t round = 0; round < c.rounds.size(); ++round) {
            advanceAfterWaits(round + 1, c.rounds[round]);
            played += c.rounds[round];
        }
        ASSERT_TRUE(clock->awaitWaitsBegun(c.rounds.size() + 1));
        clock->advance(c.playedAfter);
        task->UnInit();

        std::vector<std::int32_t> sent;
        for (const auto& call : game->calls()) sent.push_back(call.minutes);
        EXPECT_EQ(sent, c.sent);
        const auto left = unsentIn(unsentFolder(""));
        std::vector<std::int64_t> kept;
        for (const auto& [id, minutes] : left) kept.push_back(minutes);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(countedOnce(game->delivered(), left), played / 1min);
        EXPECT_EQ(ReportTask::finalReportsInFlight(), 0u);
        task.reset();
    }
}

// The end of the session racing the answer of the report on its way, over and over, with every kind of
// answer: one lock decides between accepted, refused (its minutes back to the last report), unknown
// (sent once more at the end, under its transaction id) and kept (in its file), so no round counts a
// minute twice or loses one.
TEST_F(ReportTaskTest, TheEndOfTheSessionRacingAnAnswerNeverCountsAMinuteTwiceNorLosesOne) {
    const Answer answers[] = {
        Answer::ok,     Answer::noClosure,      Answer::valueNull,        Answer::httpError,
        Answer::noCode, Answer::gatewayTimeout, Answer::transportFailure, Answer::notSent};
    for (int round = 0; round < 250; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove_all(unsentFolder(""));
        clock = std::make_shared<ManualTimerClock>();
        game = std::make_shared<FakeGameService>();
        game->holdNextCall();
        makeTask();
        task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
        advanceAfterWaits(1, 30min);
        ASSERT_TRUE(game->awaitHeld());
        clock->advance(7min);
        const Answer answer = answers[round % std::size(answers)];
        std::thread answering([&] { game->answerPending(answer); });
        task->UnInit();
        answering.join();
        // The last report, if one went, is accepted or kept in its file.
        game->release();
        ASSERT_TRUE(ReportTask::awaitFinalReports(report_test::kPatience));
        EXPECT_EQ(countedOnce(game->delivered(), unsentIn(unsentFolder(""))), 37);
        task.reset();
    }
}

TEST_F(ReportTaskTest, DestructorReportsThePendingPlaytimeLikeUnInit) {
    game->script({Answer::ok});
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    advanceAfterWaits(1, 7min);
    task.reset();
    ASSERT_EQ(game->calls().size(), 1u);
    EXPECT_EQ(game->calls()[0].minutes, 7);
}

// ---- the player's files -------------------------------------------------------------------------------

// The folders made on the way to the Unsent folder are 0700 and an unsent report 0600, whatever the
// umask (here none at all): member number, game and minutes are the player's.
TEST_F(ReportTaskTest, UnsentReportsArePrivateWhateverTheUmask) {
    const mode_t previous = ::umask(0);
    game->script({Answer::httpError});
    playThenUnInit(3min);
    ::umask(previous);
    for (const std::string& folder : {dataHome + "/ORLIX", dataHome + "/ORLIX/Logs", unsentFolder("")}) {
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    const auto files = filesIn(unsentFolder(""));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(modeOf(unsentFolder("") + "/" + files[0]), 0600u);
}

// An Unsent folder that is not the player's own (a link, another user's) is not written into: the
// report goes to the player's own folder under the home folder, and the log says so. (One of the
// player's that others may write to is made private and used: unsent_playtime_test.cpp.)
TEST_F(ReportTaskTest, AnUnsentFolderThatIsNotThePlayersOwnIsNotWrittenInto) {
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;  // false: not on this machine
    };
    const Case cases[] = {
        {"a link to a folder",
         [this](const std::string& folder) {
             std::filesystem::remove(folder);
             std::filesystem::create_directory(dataHome + "/elsewhere");
             std::filesystem::create_directory_symlink(dataHome + "/elsewhere", folder);
             return true;
         }},
        {"another user's, that everyone may write to (as root only)",
         [](const std::string& folder) {
             return ::geteuid() == 0 && ::chown(folder.c_str(), 65534, 65534) == 0 &&
                    ::chmod(folder.c_str(), 0777) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dataHome + "/ORLIX");
        std::filesystem::remove_all(home + "/.local");
        std::filesystem::remove_all(dataHome + "/elsewhere");
        std::filesystem::create_directories(unsentFolder(""));
        if (!c.make(unsentFolder(""))) continue;
        clock = std::make_shared<ManualTimerClock>();
        game = std::make_shared<FakeGameService>();
        game->script({Answer::httpError});
        orlix::test::LogCapture log(Sev::debug);
        playThenUnInit(3min);
        task.reset();

        EXPECT_TRUE(filesIn(unsentFolder("")).empty()) << "nothing written into it";
        const auto files = unsentIn(ownUnsentFolder(""));
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.begin()->second, 3);
        EXPECT_EQ(modeOf(ownUnsentFolder("") + "/" + filesIn(ownUnsentFolder(""))[0]), 0600u);
        const std::string own = home + "/.local/share/ORLIX-" + std::to_string(::geteuid());
        for (const std::string& made :
             {home + "/.local", home + "/.local/share", own, own + "/Logs", ownUnsentFolder("")}) {
            EXPECT_EQ(modeOf(made), 0700u) << made;
        }
        EXPECT_TRUE(log.hasContaining(
            Sev::warning, "[Playtime] the folder " + unsentFolder("") + " is not used for unsent reports ("));
        EXPECT_TRUE(log.hasContaining(Sev::warning, "): they go to " + ownUnsentFolder("")));
    }
}

// Two reports of one millisecond (a periodic report and the end of the session, or two games of the
// player) never share a file: an unsent file is never written over, so removing one report's file never
// takes the other's minutes.
TEST_F(ReportTaskTest, AnUnsentFileNeverTakesTheNameOfAnother) {
    std::filesystem::create_directories(unsentFolder(""));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Every name of the next 0.9 s is taken by another report.
    for (long long ms = now; ms < now + 900; ++ms) {
        std::ofstream(unsentFolder("") + "/Playtime_4321_" + std::to_string(ms) + ".json") << "another";
    }
    game->script({Answer::httpError});
    playThenUnInit(3min);
    const auto files = filesIn(unsentFolder(""));
    ASSERT_EQ(files.size(), 901u);
    std::size_t others = 0;
    for (const auto& name : files) others += readFile(unsentFolder("") + "/" + name) == "another";
    EXPECT_EQ(others, 900u) << "none written over";
}

// ---- heartbeat ---------------------------------------------------------------------------------------

TEST_F(ReportTaskTest, HeartbeatsAtTheirIntervalOnlyWithLauncherData) {
    session->profile->update([](sdk::InternalGameProfile& p) { p.heartbeatInterval = 120; });
    makeTask();
    task->startReportingConcurrentUserIfNeccessary(SignInSource::launcherData);
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(120000ms));
    for (std::size_t i = 1; i <= 3; ++i) {
        advanceAfterWaits(i, 120s);
        ASSERT_TRUE(session->journal->awaitCount("heartbeat", i));
    }
    for (const auto& e : session->journal->events("heartbeat")) EXPECT_TRUE(e.params.empty());
    task->UnInit();

    struct Case {
        const char* name;
        SignInSource source;
        std::int32_t heartbeat;
    };
    const Case silent[] = {
        {"launcher library", SignInSource::launcherLibrary, 120},
        {"interval 0", SignInSource::launcherData, 0},
        {"negative interval", SignInSource::launcherData, -3},
    };
    for (const auto& c : silent) {
        SCOPED_TRACE(c.name);
        orlix::test::LogCapture log(Sev::debug);
        session->journal->clear();
        clock = std::make_shared<ManualTimerClock>();
        game = std::make_shared<FakeGameService>();
        session->profile->update([&](sdk::InternalGameProfile& p) {
            p.heartbeatInterval = c.heartbeat;
            p.playtimeInterval = c.source == SignInSource::launcherLibrary ? 60 : 0;
        });
        sdk::publishCallbacks(report_test::gameTable(true, false));
        makeTask();
        task->BeginReporting(c.source);
        EXPECT_TRUE(log.has(Sev::debug, "    [ConcurrentUser] need to report : false"));
        EXPECT_TRUE(log.has(Sev::debug, "    [Playtime] need to report : false"));
        // Two hours: the over-immersion job runs for every sign-in; nothing else does.
        advanceAfterWaits(1, 1h);
        ASSERT_TRUE(session->journal->awaitCount("pcsdk.onoverimmersion", 1));
        advanceAfterWaits(2, 1h);
        ASSERT_TRUE(session->journal->awaitCount("pcsdk.onoverimmersion", 2));
        task->UnInit();
        EXPECT_TRUE(session->journal->events("heartbeat").empty());
        EXPECT_TRUE(game->calls().empty());
        report_test::pump(*session->queue, report_test::gameTable(true, false));
        task.reset();
    }
}

// ---- over-immersion -----------------------------------------------------------------------------------

TEST_F(ReportTaskTest, OverImmersionEachFullHourWithTheTranslatedText) {
    session->language->update([](sdk::InternalLanguage& l) { l.languageCode = "xx"; });
    session->resource->update("orlix_data_over_immersion_message", "xx", L"Played {hours} h, still {hours}");
    const OrlixPCCallback table = report_test::gameTable(true, false);
    sdk::publishCallbacks(table);
    makeTask();
    task->startReportingOverImmersion();
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(3600000ms));
    std::vector<Notice> notices;
    for (int hour = 1; hour <= 2; ++hour) {
        advanceAfterWaits(static_cast<std::size_t>(hour), 1h);
        for (auto& n : report_test::pumpUntil(*session->queue, table, 1)) notices.push_back(n);
    }
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].message, L"Played 1 h, still {hours}");
    EXPECT_EQ(notices[0].number, 1);
    EXPECT_EQ(notices[0].exposure, 3);
    EXPECT_EQ(notices[1].message, L"Played 2 h, still {hours}");
    EXPECT_EQ(notices[1].number, 2);
    const auto events = session->journal->events("pcsdk.onoverimmersion");
    EXPECT_EQ(events[0].params, (std::map<std::string, std::string>{{"elapsed_hours", "1"}}));
    EXPECT_EQ(events[1].params, (std::map<std::string, std::string>{{"elapsed_hours", "2"}}));
    EXPECT_EQ(task->hours(), 2);
    task->UnInit();
    EXPECT_EQ(task->hours(), 0);
}

TEST_F(ReportTaskTest, OverImmersionDefaultTextAndNoneWithoutOnOverImmersion) {
    sdk::publishCallbacks(report_test::gameTable(false, true));
    makeTask();
    task->startReportingOverImmersion();
    advanceAfterWaits(1, 1h);
    advanceAfterWaits(2, 1h);
    ASSERT_TRUE(clock->awaitWaitsBegun(3));  // both hours have passed through the job
    EXPECT_TRUE(session->queue->empty());
    EXPECT_TRUE(session->journal->events("pcsdk.onoverimmersion").empty());
    EXPECT_EQ(task->hours(), 0);

    // The game sets it later: the count starts then, with the English default text.
    const OrlixPCCallback table = report_test::gameTable(true, false);
    sdk::publishCallbacks(table);
    clock->advance(1h);
    const auto notices = report_test::pumpUntil(*session->queue, table, 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].number, 1);
    EXPECT_EQ(notices[0].message.rfind(L"You have played for 1 hour(s).", 0), 0u);
}

TEST_F(ReportTaskTest, NoNoticeAndNoEventOnceTheQueueIsClosed) {
    const OrlixPCCallback table = report_test::gameTable(true, true);
    sdk::publishCallbacks(table);
    makeTask();
    task->startReportingOverImmersion();
    advanceAfterWaits(1, 1h);
    ASSERT_TRUE(session->journal->awaitCount("pcsdk.onoverimmersion", 1));
    session->queue->close();  // the core shut down; its report task is not stopped yet
    advanceAfterWaits(2, 1h);
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    EXPECT_EQ(session->journal->events("pcsdk.onoverimmersion").size(), 1u);
    task->reportShutdown(5);
    EXPECT_TRUE(session->journal->events("pcsdk.onshutdown").empty());
    EXPECT_TRUE(report_test::pump(*session->queue, table).empty());
}

// ---- shutdown ----------------------------------------------------------------------------------------

TEST(ReportTaskShutdownSchedule, OrderSkippedAndOutOfOrderMinutesAndTimePassed) {
    using N = ReportTask::ShutdownNotice;
    struct Case {
        const char* name;
        std::int64_t shutdown;
        std::int64_t now;
        std::vector<std::int32_t> minutes;
        std::vector<N> expected;
    };
    const std::int64_t t0 = 1700000000;
    const Case cases[] = {
        {"ten minutes ahead: 10 skipped",
         t0 + 600,
         t0,
         {10, 5, 1, 0},
         {{5, 300000}, {1, 240000}, {0, 60000}}},
        {"all ahead", t0 + 3600, t0, {30, 10, 0}, {{30, 1800000}, {10, 1200000}, {0, 600000}}},
        {"out of order: 20 after 10 is skipped, the rest keep their times",
         t0 + 3600,
         t0,
         {30, 10, 20, 5, 0},
         {{30, 1800000}, {10, 1200000}, {5, 300000}, {0, 300000}}},
        {"a notice listed after the shutdown notice", t0 + 600, t0, {5, 0, 1}, {{5, 300000}, {0, 300000}}},
        {"negative minutes", t0 + 600, t0, {-1, 0}, {{0, 600000}}},
        {"time already passed", t0 - 10, t0, {5, 0}, {}},
        {"shutdown right now", t0, t0, {0}, {}},
        {"minutes equal to the time left are skipped", t0 + 300, t0, {5, 4}, {{4, 60000}}},
        {"no minutes", t0 + 600, t0, {}, {}},
        {"ten years ahead keeps a 64-bit delay", t0 + 315360000, t0, {0}, {{0, 315360000000}}},
        {"huge times saturate instead of wrapping", INT64_MAX, 0, {0}, {{0, INT64_MAX}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReportTask::shutdownSchedule(c.shutdown, c.now, c.minutes), c.expected);
    }
}

TEST_F(ReportTaskTest, ShutdownNoticesWithTextMinutesAndExposure) {
    session->language->update([](sdk::InternalLanguage& l) { l.languageCode = "xx"; });
    session->resource->update("shutdown_alert_message", "xx", L"{minutes} minutes left ({minutes})");
    session->resource->update("shutdown_message", "xx", L"Shutting down");
    session->shutdown->update([](sdk::InternalShutdownInfo& s) {
        s.needShutdownCheck = true;
        s.shutdownUser = true;
        s.currentTime = 1700000000;
        s.shutdownTime = 1700000600;
        s.vecInadvanceMinutes = {10, 5, 1, 0};
        s.exposureTimeInSec = 10;
    });
    const OrlixPCCallback table = report_test::gameTable(false, true);
    sdk::publishCallbacks(table);
    orlix::test::LogCapture log(Sev::debug);
    makeTask();
    task->startReportingShutdown();
    EXPECT_TRUE(
        log.has(Sev::debug, "    [Shutdown] timer intervals count : 3, intervals : 300000, 240000, 60000"));

    const std::chrono::milliseconds waits[] = {300000ms, 240000ms, 60000ms};
    std::vector<Notice> notices;
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock->awaitWaitsBegun(i + 1));
        EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(waits[i]));
        clock->advance(waits[i]);
        for (auto& n : report_test::pumpUntil(*session->queue, table, 1)) notices.push_back(n);
    }
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].message, L"5 minutes left ({minutes})");
    EXPECT_EQ(notices[0].number, 5);
    EXPECT_EQ(notices[0].exposure, 10);
    EXPECT_EQ(notices[1].message, L"1 minutes left ({minutes})");
    EXPECT_EQ(notices[1].number, 1);
    EXPECT_EQ(notices[2].message, L"Shutting down");
    EXPECT_EQ(notices[2].number, 0);
    EXPECT_EQ(notices[2].exposure, 10);

    const auto events = session->journal->events("pcsdk.onshutdown");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].params.at("inadvanceTime"), "5");
    EXPECT_EQ(events[0].params.at("message"), "5 minutes left ({minutes})");
    EXPECT_EQ(events[0].params.at("exposureTimeInSeconds"), "10");
    EXPECT_TRUE(std::regex_match(events[0].params.at("eventTime"), std::regex("[0-9]{13}")));
    EXPECT_EQ(events[2].params.at("inadvanceTime"), "0");
    EXPECT_EQ(events[2].params.at("message"), "Shutting down");
}

TEST_F(ReportTaskTest, NoShutdownTimerWithoutAPolicyToShutDown) {
    struct Case {
        const char* name;
        std::int32_t externalError;
        bool user;
        std::int64_t shutdownTime;
        bool scheduleLogged;
    };
    const Case cases[] = {
        {"fetch failed", 654, true, 1700000600, false},
        {"user not to be shut down", 0, false, 1700000600, false},
        {"no shutdown time", 0, true, 0, false},
        {"every notice time passed", 0, true, 1699999000, true},
    };
    sdk::publishCallbacks(report_test::gameTable(false, true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orlix::test::LogCapture log(Sev::debug);
        session->shutdown->update([&](sdk::InternalShutdownInfo& s) {
            s.externalError = c.externalError;
            s.shutdownUser = c.user;
            s.currentTime = 1700000000;
            s.shutdownTime = c.shutdownTime;
            s.vecInadvanceMinutes = {5, 1, 0};
        });
        clock = std::make_shared<ManualTimerClock>();
        makeTask();
        task->startReportingShutdown();
        EXPECT_EQ(log.has(Sev::debug, "    [Shutdown] timer intervals count : 0, intervals : "),
                  c.scheduleLogged);
        EXPECT_FALSE(log.hasContaining(Sev::debug, "[Shutdown] timer intervals count : 1"));
        task->UnInit();
        EXPECT_EQ(clock->waitsBegun(), 0u);
        EXPECT_TRUE(session->queue->empty());
        task.reset();
    }
}

TEST_F(ReportTaskTest, ShutdownScheduleRunsSilentlyWithoutOnShutdown) {
    session->shutdown->update([](sdk::InternalShutdownInfo& s) {
        s.shutdownUser = true;
        s.currentTime = 1700000000;
        s.shutdownTime = 1700000120;
        s.vecInadvanceMinutes = {1, 0};
    });
    sdk::publishCallbacks(report_test::gameTable(true, false));
    makeTask();
    task->startReportingShutdown();
    advanceAfterWaits(1, 60s);
    advanceAfterWaits(2, 60s);
    task->UnInit();  // joins the worker, which has passed both notices
    EXPECT_TRUE(session->queue->empty());
    EXPECT_TRUE(session->journal->events("pcsdk.onshutdown").empty());
}

// ---- shutdown of the library while a report runs ------------------------------------------------------

TEST_F(ReportTaskTest, UnInitDuringAReportLeavesNoThreadAndNoLateCallback) {
    const OrlixPCCallback table = report_test::gameTable(true, true);
    sdk::publishCallbacks(table);
    session->shutdown->update([](sdk::InternalShutdownInfo& s) {
        s.shutdownUser = true;
        s.currentTime = 1700000000;
        s.shutdownTime = 1700010000;
        s.vecInadvanceMinutes = {60, 0};
    });
    game->script({Answer::httpError, Answer::httpError});
    const std::size_t threadsBefore = orlix::test::baselineThreadCount();
    makeTask();
    task->BeginReporting(SignInSource::launcherData);
    game->holdNextCall();
    // Four timers wait: play time, heartbeat, over-immersion, shutdown.
    ASSERT_TRUE(clock->awaitWaitsBegun(4));
    clock->advance(30min);  // the play-time report starts and is held in the service; heartbeats run
    ASSERT_TRUE(game->awaitHeld());

    std::thread unInit([&] { task->UnInit(); });
    game->release();
    unInit.join();

    // The report that was running, refused: its 30 minutes go in the last report, which is refused as
    // well and leaves its file. Or the session ended first: the report runs on, its 30 minutes in its
    // file, and no minute is left for a last report.
    const std::size_t calls = game->calls().size();
    EXPECT_TRUE(calls == 1u || calls == 2u) << calls;
    EXPECT_TRUE(orlix::test::awaitThreadCount(threadsBefore))
        << orlix::test::threadCount() << " threads, " << threadsBefore << " before: a timer thread runs on";
    report_test::pump(*session->queue, table);
    const std::size_t eventsAtStop = session->journal->events().size();

    clock->advance(5h);  // nothing is left to fire
    EXPECT_EQ(clock->waiting(), 0u);
    EXPECT_TRUE(session->queue->empty());
    EXPECT_TRUE(report_test::pump(*session->queue, table).empty());
    EXPECT_EQ(session->journal->events().size(), eventsAtStop);
    task.reset();  // destroying after UnInit reports nothing more
    EXPECT_EQ(game->calls().size(), calls);
    const auto files = unsentIn(unsentFolder(""));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, 30);

    // Starts after UnInit do nothing.
    makeTask();
    task->UnInit();
    task->BeginReporting(SignInSource::launcherData);
    EXPECT_TRUE(orlix::test::awaitThreadCount(threadsBefore)) << "a start after UnInit runs a thread";
}

}  // namespace
