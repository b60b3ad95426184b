// The report task's four jobs on a manual clock (no real minutes pass), with a game service that
// answers as each case needs: play-time schedule, retries, the last report and its unsent file,
// heartbeats, over-immersion notices, the shutdown schedule and its notices, and shutdown while a
// report runs.
#include "sdk/report/ReportTask.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ReportTestSupport.h"
#include "sdk/clients/GameService.h"
#include "sdk/http/SyncCancel.h"
#include "sdk/tasks/ManualTimerClock.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using report_test::Notice;
using report_test::Session;
using sdk::ManualTimerClock;
using sdk::ReportTask;
using sdk::SignInSource;
using Sev = sdk::log::Severity;

// ---- a game service that answers from a script -----------------------------------------------------

class FakeGameService : public sdk::GameService {
public:
    enum class Answer { ok, httpError, noClosure, throwOnSend };
    struct Call {
        std::string host;
        std::string gameId;
        std::int32_t minutes;
        std::string transactionId;
        std::string accessToken;
        std::thread::id thread;
        bool waited;  // SetPlaytime (the caller waited for the answer), not SetPlaytimeAsync
    };

    // Synchronous, as the transport's RequestSync: a held call waits for release(), or, like the
    // transport, ends at once as a failure when the calling thread's SyncCancel is cancelled.
    bool SetPlaytime(const std::string& host, const std::string& gameId, std::int32_t playTime,
                     const std::string& transactionId, const std::string& accessToken, SetPlaytimeCallback onSuccess,
                     sdk::ErrorClosure onError) override {
        const auto [answer, hold] = record({host, gameId, playTime, transactionId, accessToken,
                                            std::this_thread::get_id(), true});
        if (hold && !waitForRelease()) {
            onError(OrlixPCError{1007, ORLIX_PC_RESULT_EXCEPTION, "GameRest exception", 0});
            return true;
        }
        answerWith(answer, playTime, onSuccess, onError);
        return true;
    }

    // Asynchronous, as the transport's Request: answered at once on the calling thread, or kept
    // pending (holdAsync) until the test answers or drops it.
    void SetPlaytimeAsync(const std::string& host, const std::string& gameId, std::int32_t playTime,
                          const std::string& transactionId, const std::string& accessToken,
                          SetPlaytimeCallback onSuccess, sdk::ErrorClosure onError,
                          std::function<void()> onAnswered) override {
        const auto [answer, hold] = record({host, gameId, playTime, transactionId, accessToken,
                                            std::this_thread::get_id(), false});
        if (answer == Answer::throwOnSend) throw std::invalid_argument("host rejected");
        if (holdAsync_) {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back({playTime, std::move(onSuccess), std::move(onError), std::move(onAnswered)});
            return;
        }
        answerWith(answer, playTime, onSuccess, onError);
        onAnswered();
    }

    void script(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.assign(answers.begin(), answers.end());
    }
    void holdNextCall() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdNext_ = true;
    }
    bool awaitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, report_test::kPatience, [&] { return held_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Asynchronous reports stay pending until answerPending or dropPending.
    void holdAsync() { holdAsync_ = true; }
    std::size_t pending() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }
    // The oldest pending report gets its answer, on the calling thread.
    void answerPending(Answer answer) {
        Pending p = takePending();
        answerWith(answer, p.minutes, p.onSuccess, p.onError);
        p.onAnswered();
    }
    // The oldest pending report is dropped unanswered, as by a released transport.
    void dropPending() { takePending(); }

    bool awaitCalls(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, report_test::kPatience, [&] { return calls_.size() >= n; });
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    struct Pending {
        std::int32_t minutes;
        SetPlaytimeCallback onSuccess;
        sdk::ErrorClosure onError;
        std::function<void()> onAnswered;
    };

    // The token the transport would obey: its cancel ends the wait below.
    struct CancelWait : sdk::SyncCancel::Waiter {
        FakeGameService* service;
        void cancelWait() noexcept override {
            {
                std::lock_guard<std::mutex> lock(service->mutex_);
                service->cancelled_ = true;
            }
            service->cv_.notify_all();
        }
    };

    std::pair<Answer, bool> record(Call call) {
        Answer answer = Answer::ok;
        bool hold = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(std::move(call));
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
            }
            hold = holdNext_;
            holdNext_ = false;
        }
        cv_.notify_all();
        return {answer, hold};
    }

    // False when the wait was given up through the thread's SyncCancel.
    bool waitForRelease() {
        CancelWait waiter;
        waiter.service = this;
        sdk::SyncCancel* token = sdk::SyncCancel::current();
        const bool entered = token != nullptr && token->enter(waiter);
        if (token != nullptr && !entered) return false;  // cancelled before the wait began
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_ || cancelled_; });
        const bool released = !cancelled_;
        lock.unlock();
        if (entered) token->leave(waiter);
        return released;
    }

    static void answerWith(Answer answer, std::int32_t playTime, const SetPlaytimeCallback& onSuccess,
                           const sdk::ErrorClosure& onError) {
        switch (answer) {
            case Answer::ok: {
                sdk::InternalPlaytime record;
                record.play_time = playTime + 1000;
                onSuccess(true, record);
                break;
            }
            case Answer::httpError:
                onError(OrlixPCError{1007, 10154, "Game call api http(s) error", 503});
                break;
            case Answer::noClosure:
                break;
            case Answer::throwOnSend:
                throw std::runtime_error("host rejected");
        }
    }

    Pending takePending() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.empty()) throw std::logic_error("no pending report");
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        return p;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    std::deque<Answer> answers_;
    std::deque<Pending> pending_;
    std::atomic<bool> holdAsync_{false};
    bool holdNext_ = false;
    bool held_ = false;
    bool released_ = false;
    bool cancelled_ = false;
};

using Answer = FakeGameService::Answer;

std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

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

class ReportTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        report_test::clearNotices();
        char pattern[] = "/tmp/orlix-report-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dataHome = pattern;
        const char* previous = getenv("XDG_DATA_HOME");
        previousDataHome = previous ? previous : "";
        hadDataHome = previous != nullptr;
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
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
        if (hadDataHome) {
            setenv("XDG_DATA_HOME", previousDataHome.c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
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
    // Moves the clock once the given number of waits has begun (so the timer waits on this deadline).
    void advanceAfterWaits(std::size_t waits, std::chrono::nanoseconds step) {
        ASSERT_TRUE(clock->awaitWaitsBegun(waits));
        clock->advance(step);
    }
    std::string unsentFolder(const std::string& label) const { return dataHome + "/ORLIX" + label + "/Logs/Unsent"; }

    std::string dataHome;
    std::string previousDataHome;
    bool hadDataHome = false;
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
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(1800000ms)) << "normal period again";
    clock->advance(30min);  // counted afresh from the last success
    ASSERT_TRUE(game->awaitCalls(3));
    advanceAfterWaits(4, 20min);
    task->UnInit();  // the last report (20 minutes) fails: saved

    const auto calls = game->calls();
    ASSERT_EQ(calls.size(), 4u);
    const std::vector<std::int32_t> minutes{calls[0].minutes, calls[1].minutes, calls[2].minutes, calls[3].minutes};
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
    EXPECT_EQ(errors[0].params, (std::map<std::string, std::string>{{"error_type", "10154"},
                                                                     {"error_func", "INTERNAL_SET_PLAYTIME"},
                                                                     {"error_msg", "Game call api http(s) error"},
                                                                     {"error_external", "503"}}));
    const auto delivered = session->journal->events("pcsdk.onplaytime");
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].params, (std::map<std::string, std::string>{{"play_time", "1035"}}));
    EXPECT_EQ(delivered[1].params, (std::map<std::string, std::string>{{"play_time", "1030"}}));
    EXPECT_EQ(session->user->get().externalError, 503);
    EXPECT_TRUE(session->queue->empty()) << "a failed report never reaches OnError";

    const std::string folder = unsentFolder("DEV");
    const auto files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u) << "no temporary file is left beside it";
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(Playtime_4321_[0-9]{13}\.json)"))) << files[0];
    EXPECT_EQ(readFile(folder + "/" + files[0]), "{\n    \"game_id\": \"G1\",\n    \"playtime\": 20,\n"
                                                 "    \"transaction_id\": \"" + calls[3].transactionId +
                                                     "\",\n    \"member_no\": 4321\n}");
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
    // A plain file where the folder should be: the folder cannot be made.
    std::ofstream(dataHome + "/ORLIX") << "in the way";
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
        {"accepted, the answer without a record", [](FakeGameService& g) { g.answerPending(Answer::noClosure); }, false},
        {"refused", [](FakeGameService& g) { g.answerPending(Answer::httpError); }, true},
        {"never answered (the transport let it go at exit)", [](FakeGameService& g) { g.dropPending(); }, true},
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

// A periodic report waiting for its answer when the session ends is given up at once: UnInit never
// waits for the service. Its minutes were not counted as delivered, so the last report carries them,
// and no failure is reported for it (the service did nothing wrong).
TEST_F(ReportTaskTest, UnInitGivesUpTheReportWaitingForItsAnswerAndTheLastReportCarriesItsMinutes) {
    game->script({Answer::ok, Answer::ok});
    game->holdNextCall();
    makeTask();
    task->startReportingPlaytimeIfNeccessary(SignInSource::launcherData);
    advanceAfterWaits(1, 30min);
    ASSERT_TRUE(game->awaitHeld());
    clock->advance(5min);  // played on while the report waits

    auto unInit = std::async(std::launch::async, [this] { task->UnInit(); });
    const bool quick = unInit.wait_for(report_test::kPatience) == std::future_status::ready;
    if (!quick) game->release();
    unInit.get();
    ASSERT_TRUE(quick) << "UnInit waited for the report's answer";

    const auto calls = game->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].waited);
    EXPECT_EQ(calls[0].minutes, 30);
    EXPECT_FALSE(calls[1].waited);
    EXPECT_EQ(calls[1].minutes, 35) << "the given-up report's minutes and those played since";
    EXPECT_TRUE(session->journal->events("pcsdk.onerror").empty());
    EXPECT_EQ(session->user->get().externalError, 0);
    EXPECT_TRUE(filesIn(unsentFolder("")).empty()) << "the last report was accepted";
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
        {"ten minutes ahead: 10 skipped", t0 + 600, t0, {10, 5, 1, 0}, {{5, 300000}, {1, 240000}, {0, 60000}}},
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
        {"huge times saturate instead of wrapping",
         INT64_MAX,
         0,
         {0},
         {{0, INT64_MAX}}},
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
    EXPECT_TRUE(log.has(Sev::debug, "    [Shutdown] timer intervals count : 3, intervals : 300000, 240000, 60000"));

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
        EXPECT_EQ(log.has(Sev::debug, "    [Shutdown] timer intervals count : 0, intervals : "), c.scheduleLogged);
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
    // A sanitizer runtime starts a thread of its own with the process's first thread; let it.
    std::thread([] {}).join();
    const std::size_t threadsBefore = threadCount();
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

    // The report that was running, then the last one at stop (both refused: the file is written).
    EXPECT_EQ(game->calls().size(), 2u);
    EXPECT_EQ(threadCount(), threadsBefore) << "every timer thread has ended";
    report_test::pump(*session->queue, table);
    const std::size_t eventsAtStop = session->journal->events().size();

    clock->advance(5h);  // nothing is left to fire
    EXPECT_EQ(clock->waiting(), 0u);
    EXPECT_TRUE(session->queue->empty());
    EXPECT_TRUE(report_test::pump(*session->queue, table).empty());
    EXPECT_EQ(session->journal->events().size(), eventsAtStop);
    task.reset();  // destroying after UnInit reports nothing more
    EXPECT_EQ(game->calls().size(), 2u);
    EXPECT_EQ(filesIn(unsentFolder("")).size(), 1u);

    // Starts after UnInit do nothing.
    makeTask();
    task->UnInit();
    task->BeginReporting(SignInSource::launcherData);
    EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
