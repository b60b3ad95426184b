// Init/UnInit cycles with requests in flight and answers that arrive late: UnInit while the
// initialisation thread waits on each of its requests in turn, UnInit with service requests whose
// answers are held until the next session runs, UnInit racing answers that were just sent. Every
// late answer is let go by the test at a chosen point (never by a timer), during the next session.
//
// Shown over the whole run: no callback reaches the game while no session is open or in a session
// that did not ask for it; the process's thread count once everything settled is the same after the
// last cycle as after the first round of every kind of cycle; every call answers as it should; no leak at exit (ASan build).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/blackbox/Harness.h"
#include "tests/support/blackbox/LifetimeSupport.h"

namespace lifetime_test {
namespace {

using exports_test::Platform;
using exports_test::Recorder;

// Threads started by the game's thread while it calls OrlixPC_Init carry this name (they take their
// starter's name), and so do the threads those start; the renewal chain names itself.
constexpr const char* kGameThread = "lt-game";
constexpr const char* kSessionThread = "lt-session";
constexpr const char* kRenewalThread = "orlix-renewal";
// The trust store's reader runs while a read is asked for, and ends after it: still ending when the
// last session has gone, it was once counted as one thread too many on a busy machine.
constexpr const char* kSettingsThread = "orlix-settings";

const char* const kAllCallbacks[] = {
    "OnError", "OnInitComplete", "OnToken", "OnUser", "OnGetStat", "OnSetStat", "OnGetAchievement",
    "OnGetAllAchievement", "OnGetRank", "OnGetAutoPopup", "OnGetManualPopup", "OnGetNewsPopup",
    "OnGetCouponPopup", "OnGetCommunityPopup", "OnSendCustomEvent", "OnRenewToken", "OnOverImmersion",
    "OnShutdown", "OnFetchShopCategories", "OnFetchProducts", "OnStartPurchase", "OnConfirmPurchase",
    "OnFetchInventory"};

// The game's own account of its sessions. A callback is a fault when it arrives while no session is
// open (after UnInit returned, before the next Init), or when the open session did not ask for it
// (a late answer of an earlier session delivered into this one).
class Sessions {
public:
    void begin(int session) {
        std::lock_guard<std::mutex> lock(mutex_);
        session_ = session;
        asked_.clear();
        got_.clear();
        asked_["OnInitComplete"] = 1;
        open_ = true;
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void ask(const std::string& call, int times = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_[call] += times;
    }
    void arrived(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++delivered_;
        if (!open_) {
            faults_.push_back(call + " after UnInit of session " + std::to_string(session_));
            return;
        }
        if (++got_[call] > asked_[call]) {
            faults_.push_back(call + " not asked for in session " + std::to_string(session_));
        }
    }
    int got(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_[call];
    }
    std::vector<std::string> faults() {
        std::lock_guard<std::mutex> lock(mutex_);
        return faults_;
    }
    std::size_t delivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }

private:
    std::mutex mutex_;
    bool open_ = false;
    int session_ = 0;
    std::map<std::string, int> asked_;
    std::map<std::string, int> got_;
    std::vector<std::string> faults_;
    std::size_t delivered_ = 0;
};

Sessions& sessions() {
    static auto* s = new Sessions;
    return *s;
}

// What one cycle does; they follow one another in this order, so that the session after the one
// with held service answers asks for none of them and would see any that leaked into it.
enum class Kind {
    heldConfig,    // UnInit while the initialisation thread waits for the server configuration
    heldPolicy,    // ... for the policy totals
    heldMember,    // ... for the member data
    heldShutdown,  // ... for the shutdown policy
    heldServices,  // UnInit after OnInitComplete, five service answers held, a result queued unpumped
    quiet,         // a whole session that asks only for queued results, while the held answers arrive
    racing,        // service answers sent at once, UnInit without waiting for them
};
constexpr Kind kOrder[] = {Kind::heldConfig,   Kind::heldPolicy, Kind::heldMember, Kind::heldShutdown,
                           Kind::heldServices, Kind::quiet,      Kind::racing};

std::set<std::string> heldRoutes(Kind kind) {
    switch (kind) {
        case Kind::heldConfig: return {route::serverConfig};
        case Kind::heldPolicy: return {route::policy};
        case Kind::heldMember: return {route::member};
        case Kind::heldShutdown: return {route::shutdown};
        case Kind::heldServices: return {route::stats, route::achievements, route::ranks, route::customEvent};
        case Kind::quiet:
        case Kind::racing: return {};
    }
    return {};
}

const std::string& waitedRoute(Kind kind) {
    static const std::string none;
    switch (kind) {
        case Kind::heldConfig: return route::serverConfig;
        case Kind::heldPolicy: return route::policy;
        case Kind::heldMember: return route::member;
        case Kind::heldShutdown: return route::shutdown;
        default: return none;
    }
}

bool pumpUntilGot(const std::string& call, int count) {
    return exports_test::pumpUntil([&] { return sessions().got(call) >= count; });
}

// stat: the racing sessions use a stat of their own. A read of a stat waits for the earlier writes of
// that stat; a racing session's write that reaches the service late, while a later session holds the
// stats answers, would hold that session's read back until the write's deadline.
void askForServices(const char* stat) {
    Sessions& s = sessions();
    s.ask("OnGetStat");
    ASSERT_EQ(OrlixPC_GetStat(stat), 0);
    s.ask("OnSetStat");
    ASSERT_EQ(OrlixPC_SetStat(stat, 8), 0);
    s.ask("OnGetAllAchievement");
    ASSERT_EQ(OrlixPC_GetAllAchievement(), 0);
    s.ask("OnGetRank");
    ASSERT_EQ(OrlixPC_GetRank("weekly", 1, 10, false), 0);
    OrlixPCCustomEventParameter params[] = {{"stage", "3"}};
    s.ask("OnSendCustomEvent");
    ASSERT_EQ(OrlixPC_StashCustomEvent("cycle", "life", "time", 1.5f, params, 1), 0);
}

struct Figures {
    std::size_t threadsAfterFirst = 0;
    std::size_t threadsAfterLast = 0;
    std::size_t heldAnswers = 0;
};

// Waits until every thread a session started has ended: the initialisation threads, which end once
// their held answer was let go, and whatever they started. Answers the process's thread count then.
// The number of threads the kernel counts for this process. A listing of /proc/self/task ends early
// when a thread exits while it is read; this count does not.
std::size_t threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return static_cast<std::size_t>(std::strtoul(line.c_str() + 8, nullptr, 10));
    }
    ADD_FAILURE() << "no thread count in /proc/self/status";
    return 0;
}

// The threads that end with a session, or after it, in a listing.
std::size_t endingThreads(const std::vector<std::string>& names) {
    return countNamed(names, kSessionThread) + countNamed(names, kRenewalThread) +
           countNamed(names, kSettingsThread);
}

std::size_t settledThreadCount() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<std::string> names = threadNames();
    // Settled: no thread of a session is left, read from a listing that holds every thread.
    while ((endingThreads(names) > 0 || names.size() != threadCount()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        names = threadNames();
    }
    const std::size_t left = endingThreads(names);
    EXPECT_EQ(left, 0u) << "threads of ended sessions still running 30 s after their last answer";
    // For a look at a count that differs: the threads by name.
    if (std::getenv("ORLIX_LIFETIME_SHOW_THREADS")) {
        std::map<std::string, int> byName;
        for (const auto& name : names) ++byName[name];
        for (const auto& [name, count] : byName) std::printf("[ threads  ] %s x%d\n", name.c_str(), count);
    }
    return threadCount();
}

// The settled count once it is back at `expected`, or what it is 30 s on. A thread that ends by itself
// (a name lookup, a handler ending its answer) may still be on its way out on a busy machine; one that
// stays is still counted then.
std::size_t settledThreadCountBackTo(std::size_t expected) {
    std::size_t count = settledThreadCount();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        count = threadCount();
    }
    return count;
}

void runCycle(int n, Kind kind, HeldAnswers& held, Platform& platform, const OrlixPCCallback& table) {
    Sessions& s = sessions();
    const std::string& waited = waitedRoute(kind);
    const std::size_t before = waited.empty() ? 0 : held.arrivals(waited);
    held.holdNext(static_cast<std::uint64_t>(n), heldRoutes(kind));

    OrlixPCConfig config = platform.config();
    s.begin(n);
    nameThisThread(kSessionThread);
    const int init = OrlixPC_Init(&config, &table);
    nameThisThread(kGameThread);
    ASSERT_EQ(init, 0) << "cycle " << n;
    // The previous session's held answers arrive now, during this one.
    held.release(static_cast<std::uint64_t>(n - 1));

    switch (kind) {
        case Kind::heldConfig:
        case Kind::heldPolicy:
        case Kind::heldMember:
        case Kind::heldShutdown:
            ASSERT_TRUE(held.waitForArrivals(waited, before + 1)) << "cycle " << n << ": no request to " << waited;
            for (int i = 0; i < 3; ++i) OrlixPC_RunCallback();
            ASSERT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_INITIALIZING) << "cycle " << n;
            break;
        case Kind::heldServices: {
            ASSERT_TRUE(pumpUntilGot("OnInitComplete", 1)) << "cycle " << n;
            const std::size_t stats = held.arrivals(route::stats);
            const std::size_t achievements = held.arrivals(route::achievements);
            const std::size_t ranks = held.arrivals(route::ranks);
            const std::size_t events = held.arrivals(route::customEvent);
            s.ask("OnToken");
            ASSERT_EQ(OrlixPC_GetToken(), 0);
            askForServices("kills");
            ASSERT_TRUE(held.waitForArrivals(route::stats, stats + 2));
            ASSERT_TRUE(held.waitForArrivals(route::achievements, achievements + 1));
            ASSERT_TRUE(held.waitForArrivals(route::ranks, ranks + 1));
            ASSERT_TRUE(held.waitForArrivals(route::customEvent, events + 1));
            ASSERT_TRUE(pumpUntilGot("OnToken", 1));
            // Queued, never pumped: discarded by UnInit, its record freed.
            s.ask("OnUser");
            ASSERT_EQ(OrlixPC_GetUser(), 0);
            break;
        }
        case Kind::quiet:
            ASSERT_TRUE(pumpUntilGot("OnInitComplete", 1)) << "cycle " << n;
            s.ask("OnUser");
            ASSERT_EQ(OrlixPC_GetUser(), 0);
            s.ask("OnToken");
            ASSERT_EQ(OrlixPC_GetToken(), 0);
            ASSERT_TRUE(pumpUntilGot("OnUser", 1));
            ASSERT_TRUE(pumpUntilGot("OnToken", 1));
            // Pumped a while longer: a late answer of the previous session delivered into this one
            // would show here as a callback this session never asked for.
            for (int i = 0; i < 10; ++i) {
                OrlixPC_RunCallback();
                std::this_thread::sleep_for(1ms);
            }
            break;
        case Kind::racing:
            ASSERT_TRUE(pumpUntilGot("OnInitComplete", 1)) << "cycle " << n;
            askForServices("deaths");
            OrlixPC_RunCallback();
            break;
    }

    const int uninit = OrlixPC_UnInit();
    s.end();
    ASSERT_EQ(uninit, 0) << "cycle " << n;
    EXPECT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_NONE);
    EXPECT_EQ(OrlixPC_RunCallback(), ORLIX_PC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(s.got("OnError"), 0) << "cycle " << n;
    // The platform's record of every request would grow with each cycle; the held answers count what
    // the test needs.
    platform.service().clearRequests();
}

int cycleCount() {
    const char* chosen = std::getenv("ORLIX_LIFETIME_CYCLES");
    if (chosen && *chosen) return std::max(2, std::atoi(chosen));
    return 1000;
}

// The start of the scenarios with held answers: the routes, every callback counted against the open
// session, and the transport's thread and its handler threads started with the first requests (these
// answer 100 and send remote events); they stay for the life of the process.
void startHeldScenario(Platform& platform, const std::shared_ptr<HeldAnswers>& held) {
    installHeldRoutes(platform, held, platform.service().httpUrl());
    for (const char* call : kAllCallbacks) {
        const std::string name = call;
        Recorder::instance().onCall(name, [name] { sessions().arrived(name); });
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(OrlixPC_UnInit(), ORLIX_PC_RESULT_NOT_INITIALIZED);
}

LIFETIME_SCENARIO(InitUnInitCycles, LateAnswersNeverReachTheGameAndNothingIsLeft) {
    // Everything of the process so far (the platform's threads among them) counts as the game's.
    nameThisThread(kGameThread);
    Platform platform;
    auto held = std::make_shared<HeldAnswers>();
    const OrlixPCCallback table = exports_test::fullCallbacks();
    startHeldScenario(platform, held);

    const int cycles = cycleCount();
    constexpr int kKinds = static_cast<int>(sizeof kOrder / sizeof kOrder[0]);
    Figures figures;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= cycles; ++n) {
        const Kind kind = kOrder[(n - 1) % (sizeof kOrder / sizeof kOrder[0])];
        runCycle(n, kind, *held, platform, table);
        if (::testing::Test::HasFatalFailure()) break;
        // Counted once every kind of cycle has run: what starts lazily (the transport's and the
        // platform's threads, the timers of a completed session) has started by then, whatever kind
        // came first and however the threads were scheduled; a leak shows over the cycles after.
        if (n == std::min(kKinds, cycles)) {
            held->release(static_cast<std::uint64_t>(n));
            figures.threadsAfterFirst = settledThreadCount();
        }
    }
    held->release(static_cast<std::uint64_t>(cycles));
    figures.threadsAfterLast = settledThreadCountBackTo(figures.threadsAfterFirst);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.heldAnswers = held->answeredAfterHold();

    const auto faults = sessions().faults();
    std::ostringstream shown;
    for (std::size_t i = 0; i < faults.size() && i < 20; ++i) shown << "\n  " << faults[i];
    EXPECT_TRUE(faults.empty()) << faults.size() << " callbacks reached the game where they must not:" << shown.str();
    EXPECT_EQ(figures.threadsAfterLast, figures.threadsAfterFirst);
    EXPECT_GT(figures.heldAnswers, static_cast<std::size_t>(cycles / 2));
    std::printf("[ figures  ] %d cycles in %.1f s; threads after the first round of kinds %zu, after the last cycle %zu; "
                "%zu answers held past UnInit; %zu callbacks delivered\n",
                cycles, seconds, figures.threadsAfterFirst, figures.threadsAfterLast, figures.heldAnswers,
                sessions().delivered());
    std::fflush(stdout);
}

// What the library logs when a request's caller gave up waiting for it, and when the transport's
// deadline ended a request.
constexpr const char* kCancelledLine = "http request cancelled";
constexpr const char* kTimedOutLine = "http request timed out";

bool sessionThreadsEnded() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const std::vector<std::string> names = threadNames();
        if (countNamed(names, kSessionThread) + countNamed(names, kRenewalThread) == 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// UnInit while the initialisation thread waits for each of its requests in turn, the answer held at
// the service: UnInit wakes the thread, which ends its session at once (not when the transport's
// deadline ends the request: the log says which of the two it was) with nothing reaching the game,
// and the answer let go afterwards reaches nobody.
LIFETIME_SCENARIO(InitUnInitCycles, UnInitWakesTheInitialisationWaitingForTheService) {
    nameThisThread(kGameThread);
    Platform platform;
    auto held = std::make_shared<HeldAnswers>();
    const OrlixPCCallback table = exports_test::fullCallbacks();
    startHeldScenario(platform, held);

    const Kind kinds[] = {Kind::heldConfig, Kind::heldPolicy, Kind::heldMember, Kind::heldShutdown};
    std::ostringstream figures;
    int n = 0;
    for (const Kind kind : kinds) {
        ++n;
        const std::string& waited = waitedRoute(kind);
        SCOPED_TRACE(waited);
        held->holdNext(static_cast<std::uint64_t>(n), heldRoutes(kind));
        const std::size_t before = held->arrivals(waited);
        OrlixPCConfig config = platform.config();
        sessions().begin(n);
        nameThisThread(kSessionThread);
        const int init = OrlixPC_Init(&config, &table);
        nameThisThread(kGameThread);
        ASSERT_EQ(init, 0);
        ASSERT_TRUE(held->waitForArrivals(waited, before + 1));
        OrlixPC_RunCallback();
        ASSERT_EQ(OrlixPC_UnInit(), 0);
        sessions().end();
        const auto unInit = std::chrono::steady_clock::now();

        // The service still holds the answer.
        ASSERT_TRUE(sessionThreadsEnded()) << "the initialisation thread still runs 30 s after UnInit";
        const auto ended = std::chrono::steady_clock::now();
        figures << " " << waited << " "
                << std::chrono::duration<double, std::milli>(ended - unInit).count() << " ms;";
        EXPECT_EQ(countInLog(platform, kCancelledLine), static_cast<std::size_t>(n))
            << "the request was not ended by UnInit";

        held->release(static_cast<std::uint64_t>(n));
        for (int i = 0; i < 5; ++i) OrlixPC_RunCallback();
    }
    EXPECT_EQ(countInLog(platform, kTimedOutLine), 0u);
    const auto faults = sessions().faults();
    EXPECT_TRUE(faults.empty()) << faults.size() << " callbacks reached the game; the first: "
                                << (faults.empty() ? "" : faults.front());
    // Every step failed only because its session ended: nothing of it may reach the log service.
    for (const auto& event : platform.events()) {
        const auto func = event.params.find("error_func");
        EXPECT_FALSE(event.type == "pcsdk.onerror" && func != event.params.end() &&
                     func->second.rfind("INTERNAL_", 0) == 0)
            << "an ended session reported its cancelled step: " << event.body;
    }
    std::printf("[ figures  ] from UnInit to the end of the initialisation thread:%s\n", figures.str().c_str());
    std::fflush(stdout);
}

// Quick cycles while the configuration fetch of every session hangs (the service reads the request
// and never answers): the initialisation of each ended session must not cost a thread per cycle.
LIFETIME_SCENARIO(InitUnInitCycles, AgainstAServiceThatNeverAnswersTheThreadsStayBounded) {
    nameThisThread(kGameThread);
    Platform platform;
    auto arrivals = std::make_shared<HeldAnswers>();  // holds nothing: counts the requests
    platform.serverConfig->setScript([arrivals](const sim::RecordedRequest&) {
        return arrivals->pass(route::serverConfig, sim::Reply::silence());
    });
    OrlixPCConfig config = platform.config();
    const OrlixPCCallback table = exports_test::fullCallbacks();
    std::size_t peak = 0;
    auto init = [&] {
        nameThisThread(kSessionThread);
        const int result = OrlixPC_Init(&config, &table);
        nameThisThread(kGameThread);
        ASSERT_EQ(result, 0);
        peak = std::max(peak, threadCount());
    };
    auto unInit = [&] {
        ASSERT_EQ(OrlixPC_UnInit(), 0);
        peak = std::max(peak, threadCount());
    };

    // What starts lazily (the transport's thread and handler threads, the TLS set-up) starts
    // with the first requests: the remote events of these calls (they answer 100), then sessions
    // whose configuration request reached the service.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(OrlixPC_UnInit(), ORLIX_PC_RESULT_NOT_INITIALIZED);
    for (std::size_t i = 1; i <= 3; ++i) {
        init();
        ASSERT_TRUE(arrivals->waitForArrivals(route::serverConfig, i));
        unInit();
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::size_t steady = settledThreadCount();

    const int cycles = cycleCount();
    peak = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= cycles; ++n) {
        init();
        if (::testing::Test::HasFatalFailure()) break;
        unInit();
        if (::testing::Test::HasFatalFailure()) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(peak, steady + 10) << "threads held by the initialisations of ended sessions";
    const std::size_t after = settledThreadCountBackTo(steady);
    EXPECT_EQ(after, steady);
    std::printf("[ figures  ] %d cycles against a service that never answers in %.1f s; threads steady %zu, "
                "at most %zu, after %zu; %zu configuration requests\n",
                cycles, seconds, steady, peak, after, arrivals->arrivals(route::serverConfig));
    std::fflush(stdout);
}

}  // namespace
}  // namespace lifetime_test
