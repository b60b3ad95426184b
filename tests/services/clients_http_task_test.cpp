// The service task's achievement, rank and custom-event operations end to end: from the task through
// the clients to the simulated platform and back, through the core's callback queue and pump into a
// game callback table, with the remote events the task sends.
#include "sdk/services/HttpTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/state/CallbackQueue.h"
#include "sdk/core/Core.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/clients/AchievementRest.h"
#include "sdk/clients/CustomLogRest.h"
#include "sdk/clients/LeaderboardRest.h"
#include "sim/platform/AchievementRoutes.h"
#include "sim/platform/CustomLogRoutes.h"
#include "sim/platform/LeaderboardRoutes.h"
#include "support/SimPlatform.h"
#include "tests/support/LogCapture.h"
#include "support/ServiceTaskTest.h"

namespace {

using namespace std::chrono_literals;
using orlix::test::LogCapture;
using Sev = sdk::log::Severity;

// The achievements in SetUp are registered for this member, and the first row of the "weekly"
// board carries the same number.
constexpr std::uint64_t kMember = 1001;

// ---- the game: what reached each callback, copied during the call ----------------------------------

struct Delivered {
    std::string kind;  // "achievement", "all", "rank", "custom" or "error"
    // Achievement ids, or member numbers written as decimal text, in the order of the array the
    // game received.
    std::vector<std::string> ids;
    std::vector<std::wstring> names;
    // The size argument as passed, kept apart from ids.size() so that a test checks what the
    // callback was told. It stays 0 for callbacks without a size.
    int count = 0;
    // Tells a null array from an array with no entries. It stays false for callbacks that take no
    // array.
    bool arrayNull = false;
    unsigned totalCount = 0;
    // The struct as passed. The tests read simpleValue from it and take the texts from the strings
    // below, which are copies of their own.
    OrlixPCCustomEvent event{};
    std::string eventName, category1, category2;
    std::vector<std::pair<std::string, std::string>> params;
    OrlixPCError error{};
};

using Game = orlix::test::Deliveries<Delivered>;
void add(Delivered d) { Game::add(std::move(d)); }

// Records nothing, so starting the core adds no entry to the deliveries that the tests count.
void onInitComplete() {}
void onGetAchievement(OrlixPCAchievement a) {
    Delivered d;
    d.kind = "achievement";
    d.ids.push_back(a.achievementId);
    d.names.push_back(a.name);
    add(d);
}
// The loop is bounded by size alone, so an empty result with a null array is recorded without
// touching the pointer.
void onGetAllAchievement(int size, OrlixPCAchievement* items) {
    Delivered d;
    d.kind = "all";
    d.count = size;
    d.arrayNull = items == nullptr;
    for (int i = 0; i < size; ++i) {
        d.ids.push_back(items[i].achievementId);
        d.names.push_back(items[i].name);
    }
    add(d);
}
// Keeps both the array's size and the separate total, since the two arguments may differ.
void onGetRank(int size, OrlixPCRank* ranks, unsigned int total) {
    Delivered d;
    d.kind = "rank";
    d.count = size;
    d.arrayNull = ranks == nullptr;
    d.totalCount = total;
    for (int i = 0; i < size; ++i) {
        // The member number becomes text so that ranks can share the ids field with achievements:
        // 1001 is stored as "1001".
        d.ids.push_back(std::to_string(ranks[i].memberNo));
        d.names.push_back(ranks[i].nickname);
    }
    add(d);
}
void onSendCustomEvent(OrlixPCCustomEvent event, int size, OrlixPCCustomEventParameter* params) {
    Delivered d;
    d.kind = "custom";
    d.event = event;
    d.eventName = event.name;
    d.category1 = event.category1;
    d.category2 = event.category2;
    d.count = size;
    d.arrayNull = params == nullptr;
    // A vector of pairs keeps order and equal keys. With {"k","a"}, {"n","5"}, {"k","b"} a map
    // would lose one of the two "k" entries, and the echo test could not see the difference.
    for (int i = 0; i < size; ++i) d.params.emplace_back(params[i].key, params[i].value);
    add(d);
}

using orlix::test::waitUntil;

// Fixture for a task that holds three real clients (achievements, leaderboard, custom log), each
// facing its own routes on the simulated platform. The platform, journal, callback table, core and
// task come from the base class.
class ClientsHttpTaskTest : public orlix::test::ServiceTaskTest<Delivered> {
protected:
    void SetUp() override {
        // The base part goes first: the routes below are installed on *platform, which this class
        // does not create itself.
        ServiceTaskTest::SetUp();
        achievementRoutes = sim::AchievementRoutes::install(*platform, "mygame");
        achievementRoutes->addAchievement(kMember, "first", R"({"achievement_id":"first","name":"\u00c9clair"})");
        // No name on purpose. The callback copies the name without a null check, so the record
        // must still carry a readable text for it.
        achievementRoutes->addAchievement(kMember, "second", R"({"achievement_id":"second"})");
        rankRoutes = sim::LeaderboardRoutes::install(*platform);
        // The second nickname is UTF-8: the bytes C3 B6 must reach the game as the single wide
        // character U+00F6.
        rankRoutes->addLeaderboard("weekly", {{1001, 50, 1, "Ann", ""}, {1002, 40, 2, "B\xC3\xB6", ""}});
        // A board that exists but has no rows. Asking for it is a success with size 0 and a null
        // array, not an error.
        rankRoutes->addLeaderboard("empty", {});
        logRoutes = sim::CustomLogRoutes::install(*platform, "/std_orlix");

        table.OnError = orlix::test::deliverError<Delivered>;
        table.OnInitComplete = onInitComplete;
        table.OnGetAchievement = onGetAchievement;
        table.OnGetAllAchievement = onGetAllAchievement;
        table.OnGetRank = onGetRank;
        table.OnSendCustomEvent = onSendCustomEvent;

        // The position of an argument selects the service: second achievements, third leaderboard,
        // ninth custom log. A null leaves that service out, and the operations that need it answer
        // a code of their own, as the first test shows.
        startCore(std::make_shared<sdk::HttpTask>(
            nullptr, std::make_shared<sdk::AchievementRest>(), std::make_shared<sdk::LeaderboardRest>(), nullptr,
            nullptr, nullptr, nullptr, nullptr,
            std::make_shared<sdk::CustomLogRest>(std::make_shared<sdk::OrlixLogFeed>()), nullptr));
        // A fatal assertion inside a called function returns from that function alone, so SetUp
        // has to ask for the failure before it goes on.
        if (HasFatalFailure()) return;
        logUrl = platform->httpUrl() + "/std_orlix";
    }

    // Keeps the journal's order, so a comparison with a list checks the sequence of the events as
    // well as their types.
    std::vector<std::string> eventTypes() const {
        std::vector<std::string> types;
        for (const auto& e : journal->events()) types.push_back(e.type);
        return types;
    }

    // The routes are kept so that a test can replace their answers with setScript() after the core
    // has started.
    std::shared_ptr<sim::AchievementRoutes> achievementRoutes;
    std::shared_ptr<sim::LeaderboardRoutes> rankRoutes;
    std::shared_ptr<sim::CustomLogRoutes> logRoutes;
    // The path must match the one given to CustomLogRoutes::install() above, otherwise the custom
    // events would miss the route.
    std::string logUrl;
};

TEST_F(ClientsHttpTaskTest, AMissingServiceAnswersItsCode) {
    // This task is never added to a core. A missing client is noticed from the task alone, and the
    // code comes back as the return value rather than through OnError.
    sdk::HttpTask empty(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(empty.GetAchievement(platform->httpUrl(), "mygame", kMember, "first"), 302);
    EXPECT_EQ(empty.GetAllAchievement(platform->httpUrl(), "mygame", kMember), 302);
    EXPECT_EQ(empty.GetRank(platform->httpUrl(), "weekly", 0, 1, 10), 352);
    EXPECT_EQ(empty.StashCustomEvent(logUrl, "e", "", "", 0.0f, {}), 501);
    // A count of zero shows that the four codes were answered before anything was sent.
    EXPECT_EQ(platform->requestCount(), 0u);
}

TEST_F(ClientsHttpTaskTest, EachResultReachesItsCallbackAfterItsEvent) {
    LogCapture log(Sev::debug);
    ASSERT_EQ(task->GetAchievement(platform->httpUrl(), "mygame", kMember, "first"), 0);
    // The count is the total of deliveries so far, hence 1, 2, 3 and 4. Waiting for each result
    // before the next call fixes the order of callbacks and events that is asserted below.
    ASSERT_TRUE(pumpUntil(1));
    ASSERT_EQ(task->GetAllAchievement(platform->httpUrl(), "mygame", kMember), 0);
    ASSERT_TRUE(pumpUntil(2));
    ASSERT_EQ(task->GetRank(platform->httpUrl(), "weekly", 0, 1, 10), 0);
    ASSERT_TRUE(pumpUntil(3));
    ASSERT_EQ(task->GetRank(platform->httpUrl(), "empty", kMember, 1, 10), 0);
    ASSERT_TRUE(pumpUntil(4));

    const auto got = delivered();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, "achievement");
    EXPECT_EQ(got[0].ids, std::vector<std::string>{"first"});
    EXPECT_EQ(got[0].names, std::vector<std::wstring>{L"\u00c9clair"});
    EXPECT_EQ(got[1].kind, "all");
    EXPECT_EQ(got[1].count, 2);
    EXPECT_EQ(got[1].ids, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(got[2].kind, "rank");
    EXPECT_EQ(got[2].ids, (std::vector<std::string>{"1001", "1002"}));
    EXPECT_EQ(got[2].names, (std::vector<std::wstring>{L"Ann", L"B\u00f6"}));
    EXPECT_EQ(got[2].totalCount, 2u);
    EXPECT_EQ(got[3].kind, "rank");
    EXPECT_EQ(got[3].count, 0);
    EXPECT_TRUE(got[3].arrayNull);
    // The last request is the one for the empty board: page 1 and size 10 become page_index and
    // page_size, and kMember becomes user_id.
    EXPECT_EQ(platform->requests().back().query, "page_index=1&page_size=10&user_id=1001");

    // The empty rank list announces itself like a full one, so "pcsdk.onrank" stands here twice.
    EXPECT_EQ(eventTypes(),
              (std::vector<std::string>{"pcsdk.onachievement", "pcsdk.onallachievement", "pcsdk.onrank", "pcsdk.onrank"}));
    for (const auto& e : journal->events()) EXPECT_TRUE(e.params.empty());
    // Each line follows its queued result on the handler's thread, so it may come after the delivery.
    for (const char* line : {"    GetAchievement callback push queue", "    GetAllAchievement callback push queue",
                             "    GetRank callback push queue"}) {
        EXPECT_TRUE(waitUntil([&] { return log.has(Sev::debug, line); })) << line;
    }
}

// A URL the transport would refuse for what follows its host is made on the calling thread, where the
// transport's refusal leaves the call: no closure, nothing sent. One refused for its host alone is
// made on the transport's thread as any other and fails there, through OnError.
TEST_F(ClientsHttpTaskTest, AUrlRefusedForItsIdsLeavesTheCallAndNothingIsSent) {
    const std::string host = platform->httpUrl();
    const struct {
        const char* name;
        // Each row wraps its own call, since the three operations take different arguments.
        std::function<int()> send;
    } refused[] = {
        {"a bracket", [&] { return task->GetAchievement(host, "mygame", kMember, "x]y"); }},
        {"a hash in the game id and one in the id", [&] { return task->GetAchievement(host, "my#game", kMember, "a#b"); }},
        {"a bracket in the game id", [&] { return task->GetAllAchievement(host, "my[game", kMember); }},
        {"two hashes", [&] { return task->GetRank(host, "lb#1#2", kMember, 1, 10); }},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        // The refusal is thrown out of the call itself, so there is no return code to look at and
        // no OnError to wait for.
        EXPECT_THROW(row.send(), std::invalid_argument);
    }
    ASSERT_EQ(task->GetRank("ftp://127.0.0.1:9", "weekly", 0, 1, 10), 0);
    ASSERT_TRUE(pumpUntil(1));
    // An ordinary request after the refused ones shows that the task still works, and it gives the
    // request count below a known value of one.
    ASSERT_EQ(task->GetRank(host, "weekly", 0, 1, 10), 0);
    ASSERT_TRUE(pumpUntil(2));

    const auto got = delivered();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, "error");
    // 8 is the function type of GetRank, as in the failure table further down. The 900 sets a
    // request that could not be made apart from the 355 expected there for an answer that could
    // not be used.
    EXPECT_EQ(got[0].error.functionType, 8);
    EXPECT_EQ(got[0].error.result, 900);
    EXPECT_EQ(got[1].kind, "rank");
    // Four thrown refusals and the "ftp" address left no trace at the platform; the one request is
    // the valid rank call.
    EXPECT_EQ(platform->requestCount(), 1u);
}

TEST_F(ClientsHttpTaskTest, ACustomEventIsEchoedOnceTheServiceTookIt) {
    LogCapture log(Sev::debug);
    // Covers several edge cases in one call: a UTF-8 name, an empty second category and the key
    // "k" given twice.
    ASSERT_EQ(task->StashCustomEvent(logUrl, "boss \xC3\xA9", "pve", "", 2.5f, {{"k", "a"}, {"n", "5"}, {"k", "b"}}), 0);
    ASSERT_TRUE(pumpUntil(1));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "custom");
    EXPECT_EQ(got[0].eventName, "boss \xC3\xA9");
    EXPECT_EQ(got[0].category1, "pve");
    EXPECT_EQ(got[0].category2, "");
    // 2.5 has an exact binary form, so plain equality holds and no tolerance is needed.
    EXPECT_EQ(got[0].event.simpleValue, 2.5f);
    // The game gets back exactly what it gave, in its order, equal keys included.
    EXPECT_EQ(got[0].params, (std::vector<std::pair<std::string, std::string>>{{"k", "a"}, {"n", "5"}, {"k", "b"}}));
    EXPECT_EQ(eventTypes(), std::vector<std::string>{"pcsdk.onstashcustomevent"});
    EXPECT_TRUE(waitUntil([&] { return log.has(Sev::debug, "    StashCustomEvent callback push queue"); }));
    // The three parameters travel inside one custom event; they do not become three.
    ASSERT_EQ(logRoutes->customEventCount(), 1u);
    EXPECT_FALSE(platform->requests().back().header("Authorization").has_value());

    // Without parameters: count 0 and no array.
    ASSERT_EQ(task->StashCustomEvent(logUrl, "plain", "", "", 0.0f, {}), 0);
    ASSERT_TRUE(pumpUntil(2));
    // Deliveries pile up within a test, so the second event is found at index 1.
    EXPECT_EQ(delivered()[1].count, 0);
    EXPECT_TRUE(delivered()[1].arrayNull);
}

// Two events in flight at once, the first answered last: each delivery carries its own event.
TEST_F(ClientsHttpTaskTest, TwoOverlappingCustomEventsDeliverEachItsOwnEvent) {
    logRoutes->setScript([](const sim::RecordedRequest& r) {
        auto reply = sim::Reply::json(200, R"({"result":200})");
        // The event's name stands in the body as its action_type, which lets the script hold back
        // the answer to "A" and let "B" through at once.
        if (r.body.find("\"action_type\":\"A\"") != std::string::npos) reply.delay = 300ms;
        return reply;
    });
    ASSERT_EQ(task->StashCustomEvent(logUrl, "A", "a1", "a2", 1.0f, {{"who", "a"}}), 0);
    // "B" is not sent until "A" has reached the platform. Without this wait "A" could arrive
    // later, and the answers would not overlap as intended.
    ASSERT_TRUE(platform->waitForRequests(1, 5s));
    ASSERT_EQ(task->StashCustomEvent(logUrl, "B", "b1", "b2", 2.0f, {{"who", "b"}}), 0);
    ASSERT_TRUE(pumpUntil(2));
    // Both deliveries are in by now. The pause and one more pump give a duplicate the chance to
    // show up before the count is checked.
    std::this_thread::sleep_for(50ms);
    core->RunCallback();
    const auto got = delivered();
    ASSERT_EQ(got.size(), 2u);
    // "B" overtakes "A". If the task kept the event of the latest call in one shared place, the
    // second delivery would carry the fields of "B" too.
    EXPECT_EQ(got[0].eventName, "B");
    EXPECT_EQ(got[0].category1, "b1");
    EXPECT_EQ(got[0].params, (std::vector<std::pair<std::string, std::string>>{{"who", "b"}}));
    EXPECT_EQ(got[1].eventName, "A");
    EXPECT_EQ(got[1].category2, "a2");
    EXPECT_EQ(got[1].event.simpleValue, 1.0f);
    EXPECT_EQ(got[1].params, (std::vector<std::pair<std::string, std::string>>{{"who", "a"}}));
}

TEST_F(ClientsHttpTaskTest, AFailureReachesOnErrorThenItsEventWithTheMethodsName) {
    LogCapture log;
    // The three scripts fail at different levels: an HTTP status, a response whose code is 0 but
    // which has no payload, and a response that reports result 400 inside an HTTP 200.
    achievementRoutes->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(404, "{}"); });
    rankRoutes->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":0})"); });
    logRoutes->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"result":400})"); });
    const struct {
        std::function<int()> send;
        const char* func;
        int functionType;
        int result;
        const char* message;
        // The number from outside the library: the HTTP status 404 for the achievements, the
        // body's code 0 for the rank, and the body's result 400 for the custom event.
        int external;
    } rows[] = {
        {[&] { return task->GetAchievement(platform->httpUrl(), "mygame", kMember, "first"); },
         "ORLIX_PC_GET_ACHIEVEMENT", 6, 305, "Achievement call api http(s) error", 404},
        {[&] { return task->GetAllAchievement(platform->httpUrl(), "mygame", kMember); },
         "ORLIX_PC_GET_ALL_ACHIEVEMENT", 7, 305, "Achievement call api http(s) error", 404},
        {[&] { return task->GetRank(platform->httpUrl(), "weekly", 0, 1, 10); }, "ORLIX_PC_GET_RANK", 8, 355,
         "Leaderboard call api response error", 0},
        {[&] { return task->StashCustomEvent(logUrl, "e", "", "", 0.0f, {{"k", "v"}}); },
         "ORLIX_PC_STASH_CUSTOM_EVENT", 14, 504, "CustomLog call api response error", 400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.func);
        // Deliveries and events are both emptied for each row, so the counts of one below belong
        // to this row alone.
        clearDelivered();
        journal->clear();
        // The call still answers 0, since the request was handed over. The failure is known later
        // and arrives through OnError.
        ASSERT_EQ(row.send(), 0);
        ASSERT_TRUE(pumpUntil(1));
        const auto got = delivered();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].kind, "error");
        EXPECT_EQ(got[0].error.functionType, row.functionType);
        EXPECT_EQ(got[0].error.result, row.result);
        EXPECT_STREQ(got[0].error.message, row.message);
        EXPECT_EQ(got[0].error.externalError, row.external);
        // The event is sent after the error was queued, so the pump may deliver the error before
        // the journal holds its event.
        ASSERT_TRUE(waitUntil([&] { return !journal->events().empty(); }));
        const auto events = journal->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "pcsdk.onerror");
        // Numbers are sent as text, for example 305 as "305". Comparing whole maps also catches a
        // missing or an extra parameter.
        EXPECT_EQ(events[0].params, (std::map<std::string, std::string>{{"error_type", std::to_string(row.result)},
                                                                          {"error_func", row.func},
                                                                          {"error_msg", row.message},
                                                                          {"error_external",
                                                                           std::to_string(row.external)}}));
    }
    // Only the custom event's failure is logged, with its record. The line follows the queued error and
    // the remote event on the handler's thread, so it may come after both were seen.
    EXPECT_TRUE(waitUntil([&] {
        return log.has(Sev::error, "    stash custom event api error occurred : CustomLog call api response error(400)");
    })) << log.all();
}

// Results that arrive once the library is shut down are freed unrun and announce nothing.
TEST_F(ClientsHttpTaskTest, ResultsQueuedAtUnInitAreDiscardedAndLaterOnesDropped) {
    LogCapture log(Sev::debug);
    ASSERT_EQ(task->GetAllAchievement(platform->httpUrl(), "mygame", kMember), 0);
    ASSERT_EQ(task->GetRank(platform->httpUrl(), "weekly", 0, 1, 10), 0);
    ASSERT_EQ(task->StashCustomEvent(logUrl, "e", "c", "", 0.0f, {{"k", "v"}}), 0);
    // Three events mean that all three answers reached their handlers. Nothing has pumped yet, so
    // the game has heard of none of them.
    ASSERT_TRUE(waitUntil([&] { return journal->events().size() == 3; }));
    // Set once the first three answers are in, so the 200 ms delay applies to the "late" event
    // alone.
    logRoutes->setScript([](const sim::RecordedRequest&) {
        auto reply = sim::Reply::json(200, R"({"result":200})");
        reply.delay = 200ms;
        return reply;
    });
    ASSERT_EQ(task->StashCustomEvent(logUrl, "late", "", "", 0.0f, {{"k", "v"}}), 0);
    // Makes sure the late event was taken by the service before the shutdown, so that an answer to
    // it is still to come.
    ASSERT_TRUE(waitUntil([&] { return logRoutes->customEventCount() == 2; }));
    EXPECT_EQ(core->UnInit(), 0);
    // The log line marks the point where the late answer has been handled. Checking for the
    // absence of a delivery or an event before it would prove nothing.
    ASSERT_TRUE(waitUntil([&] {
        return log.has(Sev::debug, "    StashCustomEvent answer dropped: the library was shut down");
    })) << log.all();
    // Pumping after the shutdown must find nothing to run, neither the three discarded results nor
    // the late one.
    core->RunCallback();
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(journal->events().size(), 3u) << "nothing announced for the dropped answer";
}

}  // namespace
