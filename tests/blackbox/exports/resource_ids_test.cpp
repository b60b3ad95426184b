// Ids name resources: a stat, achievement or leaderboard id (and the game id) goes into its request's
// URL path as one segment, and one that could not stand there as itself ('/', '?', '#' or '%', or "."
// or "..") is refused at once with 900, nothing sent; any other id reaches the service as exactly
// itself. Through the shared library against the simulated platform, which records every request.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/PathSegment.h"
#include "tests/support/blackbox/Harness.h"

namespace exports_test {
namespace {

Recorder& rec() { return Recorder::instance(); }

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// "METHOD target" of every request that reached a stats, achievement or leaderboard path, sorted.
std::vector<std::string> idRequests(Platform& platform) {
    std::vector<std::string> out;
    for (const auto& r : platform.service().requests()) {
        if (startsWith(r.path, "/stats/") || startsWith(r.path, "/achievement/") || startsWith(r.path, "/vexil/")) {
            out.push_back(r.method + " " + r.target);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct IdCall {
    const char* stem;
    const char* shownPath;  // what the refusal shows of the URL: the path before the id
    std::function<int(const char*)> call;
};

std::vector<IdCall> idCalls() {
    return {
        {"pcsdk.getstat.", "/stats/v2.0/service/mygame/member/1001/", [](const char* id) { return OrlixPC_GetStat(id); }},
        {"pcsdk.setstat.", "/stats/v2.0/service/mygame/member/1001/",
         [](const char* id) { return OrlixPC_SetStat(id, 9); }},
        {"pcsdk.getachievement.", "/achievement/v2.0/service/mygame/member/1001/",
         [](const char* id) { return OrlixPC_GetAchievement(id); }},
        {"pcsdk.getrank.", "/vexil/v2.0/rank/", [](const char* id) { return OrlixPC_GetRank(id, 1, 10, false); }},
    };
}

}  // namespace

// Every form the rule refuses, in every export that takes an id: 900 at once, the fail event and the
// error line of a refused URL (showing the URL only up to the id), no callback, and no request reaches
// any stats, achievement or rank path, least of all the one of "kills" that several of them would have
// reached. The requests made afterwards are the only ones the services see.
SCENARIO(ResourceIds, AnIdThatCouldNameAnotherResourceAnswers900AtOnceAndNothingIsSent) {
    Platform platform;
    platform.stats->addStat(Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7});
    platform.achievements->addAchievement(Platform::kMemberNo, "kills", R"({"achievement_id":"kills"})");
    platform.leaderboards->addLeaderboard("kills", {{1001, 50, 1, "Ann", ""}});
    routeEventsToPlatform(platform);
    initAndComplete(platform, fullCallbacks());
    rec().clear();

    const std::vector<std::string> ids = {"kills#a", "kills?x=1", "a/b", "..", "kil%6Cs",
                                          ".",       "kills/",    "%",   "kills/../kills"};
    for (const IdCall& c : idCalls()) {
        for (const std::string& id : ids) {
            SCOPED_TRACE(std::string(c.stem) + " " + id);
            EXPECT_EQ(c.call(id.c_str()), 900);
        }
    }
    // The requests made after them are the only ones the services see, and their answers the only
    // callbacks.
    ASSERT_EQ(OrlixPC_GetStat("kills"), 0);
    ASSERT_EQ(OrlixPC_SetStat("kills", 9), 0);
    ASSERT_EQ(OrlixPC_GetAchievement("kills"), 0);
    ASSERT_EQ(OrlixPC_GetRank("kills", 1, 10, false), 0);
    ASSERT_TRUE(pumpUntil([] {
        return rec().count("OnGetStat") >= 1 && rec().count("OnSetStat") >= 1 &&
               rec().count("OnGetAchievement") >= 1 && rec().count("OnGetRank") >= 1;
    }));
    const std::vector<std::string> expected = {
        "GET /achievement/v2.0/service/mygame/member/1001/kills",
        "GET /stats/v2.0/service/mygame/member/1001/kills",
        "GET /vexil/v2.0/rank/kills?page_index=1&page_size=10",
        "POST /stats/v2.0/service/mygame/member/1001/kills",
    };
    EXPECT_EQ(idRequests(platform), expected);
    EXPECT_EQ(rec().count("OnError"), 0u);
    EXPECT_EQ(rec().snapshot().calls.size(), 4u);

    const std::string host = platform.service().httpUrl();
    for (const IdCall& c : idCalls()) {
        SCOPED_TRACE(c.stem);
        const std::string fail = std::string(c.stem) + "fail";
        ASSERT_TRUE(platform.waitForEvent(fail, ids.size()));
        const auto events = platform.eventsOf(fail);
        ASSERT_EQ(events.size(), ids.size());
        for (const auto& event : events) {
            EXPECT_EQ(event.params.at("what"), "http request refused: the URL is not valid (" + host + c.shownPath +
                                                   "): an id would not stand as one segment of its path");
        }
        // The one success: the request made afterwards.
        EXPECT_TRUE(platform.waitForEvent(std::string(c.stem) + "success"));
        EXPECT_EQ(platform.eventCount(std::string(c.stem) + "success"), 1u);
    }
    EXPECT_NE(platform.logFileText().find("    http request refused: the URL is not valid ("), std::string::npos);
    EXPECT_EQ(platform.stats->stat(Platform::kMemberNo, "kills")->currentValue, 9);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// Ids the rule leaves alone, blanks and UTF-8 among them, each reach the service as exactly that id in
// one path segment (percent-encoded as a URL needs), and each answer reaches the game.
SCENARIO(ResourceIds, AnyOtherIdReachesTheServiceAsItselfInOneSegment) {
    Platform platform;
    const std::vector<std::string> ids = {"x y", "\xc3\xa9t\xc3\xa9 \xe6\xad\xbb", "a.b", "...", "a;b=c&d", "~-_"};
    for (const std::string& id : ids) {
        platform.stats->addStat(Platform::kMemberNo, id, sim::StatsRoutes::Stat{3});
        platform.achievements->addAchievement(Platform::kMemberNo, id, R"({"achievement_id":"any"})");
        platform.leaderboards->addLeaderboard(id, {{1001, 50, 1, "Ann", ""}});
    }
    initAndComplete(platform, fullCallbacks());
    rec().clear();

    for (const std::string& id : ids) {
        for (const IdCall& c : idCalls()) {
            SCOPED_TRACE(std::string(c.stem) + " " + id);
            EXPECT_EQ(c.call(id.c_str()), 0);
        }
    }
    const std::size_t n = ids.size();
    ASSERT_TRUE(pumpUntil([n] {
        return rec().count("OnGetStat") == n && rec().count("OnSetStat") == n && rec().count("OnGetAchievement") == n &&
               rec().count("OnGetRank") == n;
    }));
    EXPECT_EQ(rec().count("OnError"), 0u);

    // Every request named its own id's route, and nothing else.
    std::vector<std::string> expected;
    for (const std::string& id : ids) {
        expected.push_back("GET " + platform.stats->path(Platform::kMemberNo, id));
        expected.push_back("POST " + platform.stats->path(Platform::kMemberNo, id));
        expected.push_back("GET " + platform.achievements->onePath(Platform::kMemberNo, id));
        expected.push_back("GET " + sim::LeaderboardRoutes::path(id) + "?page_index=1&page_size=10");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(idRequests(platform), expected);
    // As the service reads them: the last segment of each path, decoded, is the id itself.
    for (const auto& r : platform.service().requests()) {
        if (!startsWith(r.path, "/stats/") && !startsWith(r.path, "/achievement/") && !startsWith(r.path, "/vexil/")) {
            continue;
        }
        const std::string segment =
            orlix::test::decodedSegment(r.path.substr(r.path.rfind('/') + 1)).value_or("<bad escape>");
        EXPECT_NE(std::find(ids.begin(), ids.end(), segment), ids.end()) << r.path;
    }
    // The stats service echoes the id it read.
    std::vector<std::string> statIds;
    for (const auto& stat : rec().snapshot().stats) statIds.push_back(stat.statId);
    EXPECT_NE(std::find(statIds.begin(), statIds.end(), "x y"), statIds.end());
    EXPECT_NE(std::find(statIds.begin(), statIds.end(), "..."), statIds.end());
    for (const std::string& id : ids) EXPECT_EQ(platform.stats->stat(Platform::kMemberNo, id)->currentValue, 9) << id;
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// The game id stands in the stats and achievement paths as one segment too: a game id that cannot
// makes those exports answer 900 at once, with nothing sent.
SCENARIO(ResourceIds, AGameIdThatCannotStandAsOneSegmentRefusesTheRequestsThatCarryIt) {
    Platform platform;
    routeEventsToPlatform(platform);
    for (const wchar_t* gameId : {L"my/game", L"..", L"g?x=1"}) {
        SCOPED_TRACE(std::string(gameId, gameId + std::wcslen(gameId)));
        OrlixPCConfig config = platform.config();
        config.gameId = gameId;
        const OrlixPCCallback table = fullCallbacks();
        rec().clear();
        ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
        ASSERT_TRUE(pumpUntil([] { return rec().count("OnInitComplete") == 1 || OrlixPC_GetInitState() == 2; }));
        ASSERT_EQ(OrlixPC_GetInitState(), 3);
        EXPECT_EQ(OrlixPC_GetStat("kills"), 900);
        EXPECT_EQ(OrlixPC_SetStat("kills", 1), 900);
        EXPECT_EQ(OrlixPC_GetAchievement("first"), 900);
        EXPECT_EQ(OrlixPC_GetAllAchievement(), 900);
        EXPECT_EQ(OrlixPC_UnInit(), 0);
        EXPECT_TRUE(idRequests(platform).empty());
        EXPECT_EQ(rec().count("OnError"), 0u);
    }
}

}  // namespace exports_test
