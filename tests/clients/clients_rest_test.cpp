// The achievement, leaderboard and custom-event clients on the wire against the simulated platform:
// the requests they send, and every kind of answer examined by the shared answer checks into exactly
// one call of the request's own closures.
#include <gtest/gtest.h>
// After gtest: the HTTP library defines a macro U that gtest's templates use as a name.
#include <cpprest/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/events/OrlixLogFeed.h"
#include "sdk/clients/AchievementRest.h"
#include "sdk/clients/CustomLogRest.h"
#include "sdk/clients/LeaderboardRest.h"
#include "sim/platform/AchievementRoutes.h"
#include "sim/platform/CustomLogRoutes.h"
#include "sim/platform/LeaderboardRoutes.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using orlix::test::LogCapture;
using Sev = sdk::log::Severity;

// The same number is the member who holds the achievements and the first row of the "weekly"
// leaderboard, so changing it means changing the literal 1001 in the paths and rank rows below as
// well.
constexpr std::uint64_t kMember = 1001;
// expectBearerHeaders spells out "Bearer tok-123" literally, so both places must change together.
constexpr const char* kToken = "tok-123";

// What one request's closures received: a summary of the result, or the error record.
struct Outcome {
    // Names the closure pair that produced the outcome, which lets a test tell whose answer
    // arrived when several requests share one recorder.
    std::string tag;
    bool error = false;
    // Value-initialised, so after a success the numeric fields read as zero rather than as
    // leftovers.
    OrlixPCError record{};
    bool flag = false;
    // Items handed to the success closure: 1 for a single achievement, the list's own count for
    // lists, and still 0 for a custom event, which delivers no payload.
    int count = 0;
    // The leaderboard's overall size, which can exceed count: a page of 2 out of 3 ranks gives
    // count 2 and total 3.
    std::uint32_t total = 0;
    std::vector<std::string> ids;  // achievement ids, or member numbers of ranks
};

// Builds the closures handed to the clients; each one boils its arguments down to an Outcome and
// appends it under the mutex, because answers may arrive on another thread than the test's. The
// closures hold a plain pointer to the recorder, so it has to outlive the requests they were given
// to.
class Recorder {
public:
    void add(Outcome o) {
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.push_back(std::move(o));
        changed_.notify_all();
    }
    // Returns true once at least count outcomes are in, including those that came before the call,
    // since the predicate is tested first; false means the timeout ran out. A surplus outcome also
    // satisfies it, so callers check the exact number themselves.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return outcomes_.size() >= count; });
    }
    // Hands out a copy made under the lock, so a test can examine it while further closures may
    // still be adding.
    std::vector<Outcome> outcomes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcomes_;
    }
    // Forgets earlier outcomes but cannot hold back a late closure call; one that arrives after
    // this is counted for the next request.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.clear();
    }

    // The tag is captured by copy, so it stays valid after the sending statement has ended.
    sdk::ErrorClosure onError(std::string tag) {
        return [this, tag](OrlixPCError e) {
            Outcome o;
            o.tag = tag;
            o.error = true;
            o.record = e;
            add(o);
        };
    }
    sdk::AchievementService::GetAchievementCallback onAchievement(std::string tag) {
        return [this, tag](bool flag, sdk::AchievementResult r) {
            Outcome o;
            o.tag = tag;
            o.flag = flag;
            o.count = 1;
            // Copies the id into the outcome's own string, so nothing the test reads later depends
            // on the result object.
            o.ids.push_back(r.get().achievementId);
            add(o);
        };
    }
    sdk::AchievementService::GetAllAchievementCallback onAll(std::string tag) {
        return [this, tag](bool flag, sdk::AchievementListResult r) {
            Outcome o;
            o.tag = tag;
            o.flag = flag;
            o.count = r.get().count;
            // The result's count is the loop bound, so an empty list leaves ids empty and items is
            // never indexed.
            for (int i = 0; i < r.get().count; ++i) o.ids.push_back(r.get().items[i].achievementId);
            add(o);
        };
    }
    sdk::LeaderboardService::GetRankCallback onRank(std::string tag) {
        return [this, tag](bool flag, sdk::RankListResult r) {
            Outcome o;
            o.tag = tag;
            o.flag = flag;
            o.count = r.get().count;
            o.total = r.get().totalCount;
            // Member numbers become text so that ranks and achievements can share the ids field:
            // 1001 is stored as "1001".
            for (int i = 0; i < r.get().count; ++i) o.ids.push_back(std::to_string(r.get().items[i].memberNo));
            add(o);
        };
    }
    // Success carries just a flag here, so count, total and ids keep their defaults.
    sdk::CustomLogService::StashCustomEventCallback onStash(std::string tag) {
        return [this, tag](bool flag) {
            Outcome o;
            o.tag = tag;
            o.flag = flag;
            add(o);
        };
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
};

// GoogleTest creates a new fixture object for each test, so members set in one test do not reach
// the next. Within a test a script set on a route object stays until another replaces it.
class ClientsRestTest : public ::testing::Test {
protected:
    // The platform has to exist before the routes can be installed on it, and the feed before the
    // custom log client that is built from it. The game name and path given here must match those
    // the tests put into their requests.
    void SetUp() override {
        platform = orlix::test::startPlatform();
        achievementRoutes = sim::AchievementRoutes::install(*platform, "mygame");
        // Added in the order "first", "second", which is the order the list request is expected to
        // return them in.
        achievementRoutes->addAchievement(kMember, "first", R"({"achievement_id":"first","value":1})");
        achievementRoutes->addAchievement(kMember, "second", R"({"achievement_id":"second","value":2})");
        rankRoutes = sim::LeaderboardRoutes::install(*platform);
        // Three ranks, so a page of two leaves one out and the total differs from the page's
        // count.
        rankRoutes->addLeaderboard("weekly", {{1001, 50, 1, "Ann", "a.png"}, {1002, 40, 2, "Bob", ""},
                                              {1003, 30, 3, "Cy", ""}});
        logRoutes = sim::CustomLogRoutes::install(*platform, "/std_orlix");
        feed = std::make_shared<sdk::OrlixLogFeed>();
        // These two values are looked for again in the posted custom event, as proof that the
        // record is filled from the feed.
        feed->setField(sdk::OrlixLogFeed::game_id, "mygame");
        feed->setField(sdk::OrlixLogFeed::session_id, "session-1");
        achievements = std::make_shared<sdk::AchievementRest>();
        ranks = std::make_shared<sdk::LeaderboardRest>();
        // The client shares ownership of the feed, and fields set on the feed after this point
        // still turn up in its records, which the custom event test relies on.
        customLog = std::make_shared<sdk::CustomLogRest>(feed);
    }

    // Exactly one outcome arrives for the one request made by send (and no second one).
    Outcome one(const std::function<void()>& send) {
        recorder.clear();
        send();
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion needs a function
        // returning void and this one returns the outcome.
        EXPECT_TRUE(recorder.waitFor(1));
        std::this_thread::sleep_for(20ms);  // room for a wrong second call to show
        const auto outcomes = recorder.outcomes();
        EXPECT_EQ(outcomes.size(), 1u);
        // With no outcome the test has already failed above; the default value just avoids calling
        // front() on an empty vector.
        return outcomes.empty() ? Outcome{} : outcomes.front();
    }

    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<sim::AchievementRoutes> achievementRoutes;
    std::shared_ptr<sim::LeaderboardRoutes> rankRoutes;
    std::shared_ptr<sim::CustomLogRoutes> logRoutes;
    std::shared_ptr<sdk::OrlixLogFeed> feed;
    std::shared_ptr<sdk::AchievementRest> achievements;
    std::shared_ptr<sdk::LeaderboardRest> ranks;
    std::shared_ptr<sdk::CustomLogRest> customLog;
    Recorder recorder;
};

// Shared by the GET operations: no body, the token as a bearer header and two fixed headers. The
// custom event request differs, being a POST without a token, and is checked separately.
void expectBearerHeaders(const sim::RecordedRequest& r) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-device-type"), "C02");
}

TEST_F(ClientsRestTest, AchievementRequestsGetOneOrAllOfTheMembersAchievements) {
    Outcome o = one([&] {
        achievements->GetAchievement(platform->httpUrl(), "mygame", kMember, "second", kToken, recorder.onAchievement("one"),
                                     recorder.onError("one"));
    });
    // Fatal, because after an error the ids and the flag would be defaults and the checks below
    // would only add noise.
    ASSERT_FALSE(o.error);
    EXPECT_TRUE(o.flag);
    EXPECT_EQ(o.ids, std::vector<std::string>{"second"});
    // The newest request is at the back of the list; r is a copy and is reassigned for the next
    // request.
    sim::RecordedRequest r = platform->requests().back();
    EXPECT_EQ(r.path, "/achievement/v2.0/service/mygame/member/1001/second");
    expectBearerHeaders(r);

    o = one([&] {
        // Sent over the HTTPS address, so this also covers the encrypted path, confirmed by the
        // tls mark on the recorded request.
        achievements->GetAllAchievement(platform->httpsUrl(), "mygame", kMember, kToken, recorder.onAll("all"),
                                        recorder.onError("all"));
    });
    ASSERT_FALSE(o.error);
    EXPECT_EQ(o.count, 2);
    EXPECT_EQ(o.ids, (std::vector<std::string>{"first", "second"}));
    r = platform->requests().back();
    EXPECT_TRUE(r.tls);
    // The path ends at the member number: leaving out the achievement id is what asks for the
    // whole list.
    EXPECT_EQ(r.path, "/achievement/v2.0/service/mygame/member/1001");
    expectBearerHeaders(r);

    // An id with blanks is percent-encoded by the transport.
    achievementRoutes->addAchievement(kMember, "first win", R"({"achievement_id":"first win"})");
    o = one([&] {
        achievements->GetAchievement(platform->httpUrl(), "mygame", kMember, "first win", kToken,
                                     recorder.onAchievement("blank"), recorder.onError("blank"));
    });
    EXPECT_EQ(o.ids, std::vector<std::string>{"first win"});
    EXPECT_EQ(platform->requests().back().path, "/achievement/v2.0/service/mygame/member/1001/first%20win");

    // A known member without achievements is a success with a true flag and count 0, not an error.
    achievementRoutes->addMember(2002);
    o = one([&] {
        achievements->GetAllAchievement(platform->httpUrl(), "mygame", 2002, kToken, recorder.onAll("none"),
                                        recorder.onError("none"));
    });
    ASSERT_FALSE(o.error);
    EXPECT_TRUE(o.flag);
    EXPECT_EQ(o.count, 0);
}

TEST_F(ClientsRestTest, RankRequestsCarryThePageAndOnlyANonZeroUser) {
    Outcome o = one([&] {
        ranks->GetRank(platform->httpUrl(), "weekly", 0, 1, 2, kToken, recorder.onRank("page"), recorder.onError("page"));
    });
    ASSERT_FALSE(o.error);
    EXPECT_TRUE(o.flag);
    EXPECT_EQ(o.ids, (std::vector<std::string>{"1001", "1002"}));
    // The total counts the whole leaderboard, not the page: two ids arrived, yet it says 3.
    EXPECT_EQ(o.total, 3u);
    sim::RecordedRequest r = platform->requests().back();
    EXPECT_EQ(r.path, "/vexil/v2.0/rank/weekly");
    EXPECT_EQ(r.query, "page_index=1&page_size=2") << "no user_id for user number 0";
    expectBearerHeaders(r);

    o = one([&] {
        ranks->GetRank(platform->httpUrl(), "weekly", 1003, 1, 2, kToken, recorder.onRank("mine"),
                       recorder.onError("mine"));
    });
    // Asking as user 1003 puts that user's own rank ahead of the page, so a page size of 2 yields
    // three entries: 1003, then 1001 and 1002.
    EXPECT_EQ(o.ids, (std::vector<std::string>{"1003", "1001", "1002"}));
    EXPECT_EQ(platform->requests().back().query, "page_index=1&page_size=2&user_id=1003");

    // The largest 64-bit user number and the largest 32-bit page size; a signed or narrower
    // conversion on the way to the query would show as a negative or cut-off number. What the
    // platform answers is not examined, just the query.
    o = one([&] {
        ranks->GetRank(platform->httpUrl(), "weekly", 18446744073709551615u, 1, 4294967295u, kToken,
                       recorder.onRank("max"), recorder.onError("max"));
    });
    EXPECT_EQ(platform->requests().back().query,
              "page_index=1&page_size=4294967295&user_id=18446744073709551615");
}

TEST_F(ClientsRestTest, ACustomEventIsPostedAsAWholeLogRecordWithoutAToken) {
    // Set after the client was built, and given an action_type of its own, so that the event's
    // "boss" can be seen to land in custom_action_info without replacing "earlier" in action_info.
    feed->setField(sdk::OrlixLogFeed::action_info, std::vector<std::pair<std::string, web::json::value>>{
                                                       {"action_type", web::json::value::string("earlier")}});
    const Outcome o = one([&] {
        // Unlike the other clients, this one is given the full address with its path. The
        // parameters repeat the key "k" on purpose: the later value wins, so the posted object
        // holds "b" and not "a".
        customLog->StashCustomEvent(platform->httpUrl() + "/std_orlix", "boss", "pve", "raid", 2.5f,
                                    {{"k", "a"}, {"n", "5"}, {"k", "b"}}, recorder.onStash("ev"), recorder.onError("ev"));
    });
    ASSERT_FALSE(o.error);
    EXPECT_TRUE(o.flag);
    // Confirms that the platform took exactly one event before the recorded body is parsed.
    ASSERT_EQ(logRoutes->customEventCount(), 1u);
    const sim::RecordedRequest r = platform->requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/std_orlix");
    EXPECT_FALSE(r.header("Authorization").has_value());
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-device-type"), "C02");

    const web::json::value record = web::json::value::parse(r.body);
    // Pins the number of top-level fields in the record, so adding or dropping one in the feed
    // shows up here.
    EXPECT_EQ(record.size(), 20u);
    EXPECT_EQ(record.at("game_id").as_string(), "mygame");
    EXPECT_EQ(record.at("session_id").as_string(), "session-1");
    EXPECT_EQ(record.at("action_info").at("action_type").as_string(), "earlier") << "the feed's own field is untouched";
    const web::json::value& event = record.at("custom_action_info");
    EXPECT_EQ(event.at("action_type").as_string(), "boss");
    EXPECT_EQ(event.at("action_category1").as_string(), "pve");
    EXPECT_EQ(event.at("action_category2").as_string(), "raid");
    // 2.5 is exact in binary floating point, so the float survives widening to double and the trip
    // through JSON, and plain equality holds.
    EXPECT_EQ(event.at("action_simple_value").as_double(), 2.5);
    // Compared as text, which also fixes that "5" stays a string and is not turned into a number.
    EXPECT_EQ(event.at("action_param").serialize(), R"({"k":"b","n":"5"})");
    // The time differs on each run, so its shape alone is checked. regex_match covers the whole
    // string, so a fraction of a second or a zone suffix would fail.
    EXPECT_TRUE(std::regex_match(record.at("client_time").as_string(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
        << record.at("client_time").as_string();
    EXPECT_TRUE(feed->field(sdk::OrlixLogFeed::custom_action_info).is_null()) << "the feed itself is not changed";
}

// Every kind of failed answer, for every operation: one call of the request's error closure with the
// operation's record, and never the success closure.
TEST_F(ClientsRestTest, EveryFailedAnswerEndsInOneErrorCallWithItsRecord) {
    // Supplies the address for the refused rows, where no reply can come back.
    orlix::test::ClosedPort closed;
    constexpr int kMax = std::numeric_limits<int>::max();
    // One client call with the numbers its error records must carry, plus the two hooks the loop
    // needs: one to send the request to a chosen host, one to replace the answers of the routes it
    // reaches.
    struct Operation {
        // Also used as the closure tag, which ties each outcome to its operation.
        const char* name;
        int functionType;
        // Result expected when the HTTP status itself is bad; responseError applies when the
        // status is 200 but the envelope is not acceptable.
        int httpError;
        int responseError;
        const char* exception;
        const char* goodCode;   // a good envelope without its payload is built from this
        std::function<void(const std::string& host, const std::string& tag)> send;
        std::function<void(sim::RouteHandler)> script;
    };
    // The two achievement calls share their result numbers and exception text, so functionType, 6
    // or 7, is what tells their records apart. The order matters: later checks pick operations by
    // index 0, 1 and 2.
    const std::vector<Operation> operations = {
        {"GetAchievement", 6, 305, 306, "AchievementRest exception", R"("code":0)",
         [&](const std::string& host, const std::string& tag) {
             achievements->GetAchievement(host, "mygame", kMember, "first", kToken, recorder.onAchievement(tag),
                                          recorder.onError(tag));
         },
         [&](sim::RouteHandler h) { achievementRoutes->setScript(std::move(h)); }},
        {"GetAllAchievement", 7, 305, 306, "AchievementRest exception", R"("code":0)",
         [&](const std::string& host, const std::string& tag) {
             achievements->GetAllAchievement(host, "mygame", kMember, kToken, recorder.onAll(tag), recorder.onError(tag));
         },
         [&](sim::RouteHandler h) { achievementRoutes->setScript(std::move(h)); }},
        {"GetRank", 8, 354, 355, "LeaderboardRest exception", R"("code":0)",
         [&](const std::string& host, const std::string& tag) {
             ranks->GetRank(host, "weekly", 0, 1, 10, kToken, recorder.onRank(tag), recorder.onError(tag));
         },
         [&](sim::RouteHandler h) { rankRoutes->setScript(std::move(h)); }},
    };
    // Answers that must fail for each operation. The 404 row has code 0 in its body, showing that
    // the status decides before the envelope. A code of 9007199254740993 does not fit an int and
    // must be reported as the largest int instead of a wrapped value. A code or value that is
    // missing or of the wrong type gives external error 0, while a body that cannot be parsed,
    // such as the invalid UTF-8 bytes C0 AF, counts as an exception.
    const struct {
        const char* name;
        sim::Reply reply;
        // Sends the request to the closed port; the row's reply is then never used.
        bool refused;
        int kind;  // 0 http error (external = status), 1 response error, 2 exception
        int external;
    } rows[] = {
        {"status 404", sim::Reply::json(404, R"({"code":0,"value":{}})"), false, 0, 404},
        {"status 500 text", sim::Reply::text(500, "busy"), false, 0, 500},
        {"service code", sim::Reply::json(200, R"({"code":1001,"value":{}})"), false, 1, 1001},
        {"huge code", sim::Reply::json(200, R"({"code":9007199254740993,"value":{}})"), false, 1, kMax},
        {"code as text", sim::Reply::json(200, R"({"code":"0","value":{}})"), false, 1, 0},
        {"code missing", sim::Reply::json(200, R"({"value":{}})"), false, 1, 0},
        {"value null", sim::Reply::json(200, R"({"code":0,"value":null})"), false, 1, 0},
        {"value missing", sim::Reply::json(200, R"({"code":0})"), false, 1, 0},
        {"value a text", sim::Reply::json(200, R"({"code":0,"value":"x"})"), false, 1, 0},
        {"not JSON", sim::Reply::json(200, "OK"), false, 2, 0},
        {"not UTF-8", sim::Reply::json(200, "{\"code\":0,\"value\":\"\xC0\xAF\"}"), false, 2, 0},
        {"reset", sim::Reply::reset(), false, 2, 0},
        {"refused", sim::Reply{}, true, 2, 0},
    };
    // Three operations times thirteen rows make 39 requests, one after another; the pause in one()
    // alone adds about 0.8 seconds.
    for (const Operation& op : operations) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(op.name) + ": " + row.name);
            // The handler keeps its own copy of the reply, so it does not depend on the loop's
            // row.
            op.script([reply = row.reply](const sim::RecordedRequest&) { return reply; });
            const Outcome o = one([&] { op.send(row.refused ? closed.url() : platform->httpUrl(), op.name); });
            ASSERT_TRUE(o.error);
            EXPECT_EQ(o.tag, op.name);
            EXPECT_EQ(o.record.functionType, op.functionType);
            // For GetRank, the 404 row gives 354, the service code row 355 and the reset row 900;
            // the exception result 900 is common to the three operations.
            const int result = row.kind == 0 ? op.httpError : row.kind == 1 ? op.responseError : 900;
            EXPECT_EQ(o.record.result, result);
            EXPECT_EQ(o.record.externalError, row.external);
            if (row.kind == 2) {
                EXPECT_STREQ(o.record.message, op.exception);
            }
        }
    }

    // The payload of the other kind: an array for one achievement, an object for all of them.
    achievementRoutes->setScript([](const sim::RecordedRequest& r) {
        // One script serves both achievement calls: the single request has the id "first" in its
        // path and gets an array, the list request has none and gets an object, each the opposite
        // of what its client expects.
        const bool one = r.path.find("/first") != std::string::npos;
        return sim::Reply::json(200, one ? R"({"code":0,"value":[]})" : R"({"code":0,"value":{}})");
    });
    Outcome o = one([&] { operations[0].send(platform->httpUrl(), "kind"); });
    EXPECT_TRUE(o.error);
    EXPECT_EQ(o.record.result, 306);
    EXPECT_STREQ(o.record.message, "Achievement call api response error");
    o = one([&] { operations[1].send(platform->httpUrl(), "kind"); });
    EXPECT_TRUE(o.error);
    EXPECT_EQ(o.record.result, 306);
    EXPECT_EQ(o.record.externalError, 0);

    // A rank payload with a user id that is not a number fails as a whole.
    rankRoutes->setScript([](const sim::RecordedRequest&) {
        // The first entry has its id as text and the second as a number; the good entry is not
        // delivered on its own, the whole answer becomes an exception record.
        return sim::Reply::json(200, R"({"code":0,"value":{"list":[{"user_id":"1"},{"user_id":100}]}})");
    });
    o = one([&] { operations[2].send(platform->httpUrl(), "user"); });
    EXPECT_TRUE(o.error);
    EXPECT_EQ(o.record.result, 900);
    EXPECT_STREQ(o.record.message, "LeaderboardRest exception");
    // Without a list it is no error: the flag says there is nothing.
    rankRoutes->setScript([](const sim::RecordedRequest&) {
        return sim::Reply::json(200, R"({"code":0,"value":{"total_count":57}})");
    });
    o = one([&] { operations[2].send(platform->httpUrl(), "nolist"); });
    EXPECT_FALSE(o.error);
    EXPECT_FALSE(o.flag);
    EXPECT_EQ(o.count, 0);
    // The answer did say total_count 57, but without a list that number is not passed on.
    EXPECT_EQ(o.total, 0u);
}

TEST_F(ClientsRestTest, EveryCustomEventAnswerEndsInOneCallWithItsRecord) {
    orlix::test::ClosedPort closed;
    // Created before the first request so that the error lines logged while answers are examined
    // are captured.
    LogCapture log;
    // Custom event answers are judged by an integer "result" equal to 200, not by the code and
    // value envelope of the other clients: an extra code 7 does no harm, and code 0 without a
    // result is an error. Status 500 fails although its body says 200, so here too the status
    // comes first.
    const struct {
        const char* name;
        sim::Reply reply;
        bool refused;
        int result;  // 0: success
        int external;
        const char* message;
        // Text expected in the error log, leading blanks included; null means the row makes no
        // claim about logging.
        const char* log;
    } rows[] = {
        {"result 200", sim::Reply::json(200, R"({"result":200})"), false, 0, 0, nullptr, nullptr},
        {"result 200 with code 7", sim::Reply::json(200, R"({"result":200,"code":7})"), false, 0, 0, nullptr, nullptr},
        {"result 400", sim::Reply::json(200, R"({"result":400})"), false, 504, 400,
         "CustomLog call api response error", "    result 400"},
        {"result as text", sim::Reply::json(200, R"({"result":"200"})"), false, 504, 0,
         "CustomLog call api response error", "    response result is null or not integer or not exists"},
        {"other keys only", sim::Reply::json(200, R"({"code":0,"value":{}})"), false, 504, 0,
         "CustomLog call api response error", "    response result is null or not integer or not exists"},
        {"status 500", sim::Reply::json(500, R"({"result":200})"), false, 503, 500, "CustomLog call api http(s) error",
         nullptr},
        {"not JSON", sim::Reply::text(200, "OK"), false, 900, 0, "CustomLogRest exception", nullptr},
        {"reset", sim::Reply::reset(), false, 900, 0, "CustomLogRest exception", nullptr},
        {"refused", sim::Reply{}, true, 900, 0, "CustomLogRest exception", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logRoutes->setScript([reply = row.reply](const sim::RecordedRequest&) { return reply; });
        // The path is added for the closed port too, so a refused row differs from the others in
        // host alone.
        const std::string url = (row.refused ? closed.url() : platform->httpUrl()) + "/std_orlix";
        const Outcome o = one([&] {
            customLog->StashCustomEvent(url, "e", "", "", 0.0f, {}, recorder.onStash(row.name),
                                        recorder.onError(row.name));
        });
        EXPECT_EQ(o.tag, row.name);
        if (row.result == 0) {
            EXPECT_FALSE(o.error);
            EXPECT_TRUE(o.flag);
            // Success rows have no error record and a null message, so the checks below do not
            // apply to them.
            continue;
        }
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.record.functionType, 14);
        EXPECT_EQ(o.record.result, row.result);
        EXPECT_EQ(o.record.externalError, row.external);
        EXPECT_STREQ(o.record.message, row.message);
        if (row.log != nullptr) {
            EXPECT_TRUE(log.has(Sev::error, row.log)) << log.all();
        }
    }
}

// Two events in flight at once, the first answered last: each request's closures get its own answer.
TEST_F(ClientsRestTest, OverlappingRequestsAreEachAnsweredThroughTheirOwnClosures) {
    logRoutes->setScript([](const sim::RecordedRequest& r) {
        // Tells the two events apart by their serialised body, so it depends on the JSON being
        // written without blanks around the colon.
        const bool slow = r.body.find("\"action_type\":\"A\"") != std::string::npos;
        auto reply = slow ? sim::Reply::json(200, R"({"result":200})") : sim::Reply::json(200, R"({"result":409})");
        // Holds back A's answer long enough for B, sent later, to be answered first.
        if (slow) reply.delay = 300ms;
        return reply;
    });
    const std::string url = platform->httpUrl() + "/std_orlix";
    customLog->StashCustomEvent(url, "A", "", "", 0.0f, {}, recorder.onStash("A"), recorder.onError("A"));
    // B is not sent until A has reached the platform, so both are in flight and their order of
    // arrival is fixed. A wait for A's outcome here would remove the overlap.
    ASSERT_TRUE(platform->waitForRequests(1, 5s));
    customLog->StashCustomEvent(url, "B", "", "", 0.0f, {}, recorder.onStash("B"), recorder.onError("B"));
    // Uses waitFor directly because one() clears the recorder and expects a single outcome.
    ASSERT_TRUE(recorder.waitFor(2));
    std::this_thread::sleep_for(20ms);
    const auto outcomes = recorder.outcomes();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].tag, "B") << "B is answered first";
    EXPECT_TRUE(outcomes[0].error);
    // 409 was sent to B alone, so finding it under B's tag, and a success under A's, shows that
    // the answers were not swapped.
    EXPECT_EQ(outcomes[0].record.externalError, 409);
    EXPECT_EQ(outcomes[1].tag, "A");
    EXPECT_FALSE(outcomes[1].error);
}

TEST_F(ClientsRestTest, AUrlWithoutAHostThrowsToTheCallerAndCallsNoClosure) {
    // An unusable address is reported by an exception from the call itself, not through the error
    // closure, so callers have to be ready for both ways of failing.
    EXPECT_ANY_THROW(customLog->StashCustomEvent("", "e", "", "", 0.0f, {}, recorder.onStash("x"), recorder.onError("x")));
    EXPECT_ANY_THROW(ranks->GetRank("http://", "weekly", 0, 1, 1, kToken, recorder.onRank("x"), recorder.onError("x")));
    EXPECT_ANY_THROW(achievements->GetAllAchievement("http://", "mygame", kMember, kToken, recorder.onAll("x"),
                                                     recorder.onError("x")));
    // Leaves time for a closure call from another thread to show up before the recorder is checked
    // for being empty.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(recorder.outcomes().empty());
}

}  // namespace
