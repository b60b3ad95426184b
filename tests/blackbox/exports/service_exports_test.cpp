// The sixteen code-returning service exports through the shared library: argument checks, the state
// check, the core's answers and the remote events of the shared frame; and the stats, achievement and
// leaderboard exports end to end with the records the game receives and every failure row.
#include <unistd.h>

#include <filesystem>

#include "tests/support/blackbox/Harness.h"

namespace exports_test {
namespace {

Recorder& rec() { return Recorder::instance(); }

// The stash row in exportRows() passes this array with a literal count of 2, so that count has to
// change whenever an entry is added or removed here.
OrlixPCCustomEventParameter kParams[] = {{"k1", "v1"}, {"k2", "v2"}};

// One row serves three passes of the table scenario: before Init, where 100 is expected, then with
// every callback set, then with the minimal set. The stem ends in a dot so that "try", "success"
// or "fail" can be appended to give the event type. An answer of 0 means a success event is
// expected, any other code a fail event.
struct ExportRow {
    const char* stem;
    std::function<int()> call;   // valid arguments
    int answerWithCallbacks;     // initialised, every callback set, game profile set
    int answerWithoutCallbacks;  // initialised, only OnError and OnInitComplete
};

// A call whose arguments are refused before the state is looked at: it gives the same code before
// Init and after it, and counts towards a try event but no fail event. The log line is stored
// without the four blanks it is indented by in the log file.
struct BadArgument {
    const char* stem;
    std::function<int()> call;
    int code;
    const char* logLine;
};

// There are 17 rows for sixteen exports, because the language is set twice. The order matters: the
// profile row must precede the coupon row, as GetCouponPopup answers 460 while no profile is set,
// and "EN" must be the last language set before the stash row, whose event is checked for it.
const std::vector<ExportRow>& exportRows() {
    static const std::vector<ExportRow> rows = {
        // The game profile and the language first: later events carry them. The longest language taken
        // (35 bytes, the length every language tag fits in) before the one they carry.
        {"pcsdk.setgameprofile.", [] { return OrlixPC_SetGameProfile("w1", 42); }, 0, 0},
        {"pcsdk.setlanguage.", [] { return OrlixPC_SetLanguage("zh-Hant-TW-u-ca-roc-nu-hanidec-x-ab"); }, 0, 0},
        {"pcsdk.setlanguage.", [] { return OrlixPC_SetLanguage("EN"); }, 0, 0},
        {"pcsdk.gettoken.", [] { return OrlixPC_GetToken(); }, 0, 153},
        {"pcsdk.getuser.", [] { return OrlixPC_GetUser(); }, 0, 154},
        {"pcsdk.getstat.", [] { return OrlixPC_GetStat("kills"); }, 0, 253},
        {"pcsdk.setstat.", [] { return OrlixPC_SetStat("kills", 5); }, 0, 254},
        {"pcsdk.getachievement.", [] { return OrlixPC_GetAchievement("first"); }, 0, 303},
        {"pcsdk.getallachievement.", [] { return OrlixPC_GetAllAchievement(); }, 0, 304},
        {"pcsdk.getrank.", [] { return OrlixPC_GetRank("weekly", 1, 10, true); }, 0, 353},
        {"pcsdk.getautopopup.", [] { return OrlixPC_GetAutoPopup(); }, 0, 453},
        {"pcsdk.getmanualpopup.", [] { return OrlixPC_GetManualPopup("shop"); }, 0, 454},
        {"pcsdk.getnewspopup.", [] { return OrlixPC_GetNewsPopup(); }, 0, 455},
        {"pcsdk.getcouponpopup.", [] { return OrlixPC_GetCouponPopup(); }, 0, 456},
        {"pcsdk.getcommunitypopup.", [] { return OrlixPC_GetCommunityPopup(); }, 0, 457},
        {"pcsdk.setpopupdisallowd.", [] { return OrlixPC_SetPopupDisallowed(7, 1); }, 0, 0},
        {"pcsdk.stashcustomevent.", [] { return OrlixPC_StashCustomEvent("evt", "c1", "c2", 1.5f, kParams, 2); }, 0, 502},
    };
    return rows;
}

// The three GetRank rows pin down the order of its checks: each makes one more argument valid, and
// the log line must name the first one that is still bad. With (nullptr, 0, 0) that is
// leaderboardId, with ("weekly", 0, 0) pageIndex, with ("weekly", 1, 0) pageSize.
const std::vector<BadArgument>& badArguments() {
    static const std::vector<BadArgument> rows = {
        {"pcsdk.getstat.", [] { return OrlixPC_GetStat(nullptr); }, 250, "OrlixPC_GetStat statId parameter is null or empty"},
        {"pcsdk.getstat.", [] { return OrlixPC_GetStat(""); }, 250, "OrlixPC_GetStat statId parameter is null or empty"},
        {"pcsdk.setstat.", [] { return OrlixPC_SetStat(nullptr, 1); }, 250, "OrlixPC_SetStat statId parameter is null or empty"},
        {"pcsdk.getachievement.", [] { return OrlixPC_GetAchievement(""); }, 300,
         "OrlixPC_GetAchievement achievementId parameter is null or empty"},
        {"pcsdk.getrank.", [] { return OrlixPC_GetRank(nullptr, 0, 0, false); }, 350,
         "OrlixPC_GetRank leaderboardId parameter is null or empty"},
        {"pcsdk.getrank.", [] { return OrlixPC_GetRank("weekly", 0, 0, false); }, 350,
         "OrlixPC_GetRank pageIndex parameter is zero"},
        {"pcsdk.getrank.", [] { return OrlixPC_GetRank("weekly", 1, 0, false); }, 350,
         "OrlixPC_GetRank pageSize parameter is zero"},
        {"pcsdk.setgameprofile.", [] { return OrlixPC_SetGameProfile("", 1); }, 55,
         "OrlixPC_SetGameProfile worldId parameter is null or empty"},
        {"pcsdk.getmanualpopup.", [] { return OrlixPC_GetManualPopup(nullptr); }, 450,
         "OrlixPC_GetManualPopup resourceKey parameter is null or empty"},
        {"pcsdk.setlanguage.", [] { return OrlixPC_SetLanguage(""); }, 55,
         "OrlixPC_SetLanguage language parameter is null or empty"},
        // One byte past a language tag: no language, and it never travels in the events.
        {"pcsdk.setlanguage.", [] { return OrlixPC_SetLanguage("zh-Hant-TW-u-ca-roc-nu-hanidec-x-abc"); }, 55,
         "OrlixPC_SetLanguage language parameter is longer than 35 bytes"},
        {"pcsdk.stashcustomevent.", [] { return OrlixPC_StashCustomEvent(nullptr, "a", "b", 0, nullptr, 0); }, 500,
         "OrlixPC_StashCustomEvent name parameter is null or empty"},
    };
    return rows;
}

// Counts occurrences of the text anywhere in the log, not whole lines, so a longer line containing
// it counts too. The search resumes one character after each hit, which lets overlapping matches
// count: "aa" is found twice in "aaa". Callers put the four-blank indent in front to tie the match
// to the start of the message.
std::size_t countLines(const std::string& log, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
}

}  // namespace

// Runs the tables through the three states and tallies the events each call should cause, then
// compares the whole tally with what the platform received. A new row in either table is picked up
// by all of these steps without further change here.
SCENARIO(ServiceExports, TableOfTheSixteenExports) {
    Platform platform;
    platform.stats->addStat(Platform::kMemberNo, "kills");
    routeEventsToPlatform(platform);
    // Accumulates over all three passes and is compared once at the end. For "pcsdk.setlanguage."
    // the try count reaches 10: two good and two bad calls before Init, the same four with
    // callbacks, and the two good ones without. Its success count is 4, two from each initialised
    // pass.
    std::map<std::string, std::size_t> expected;  // event type -> count

    // Before Init: arguments first, then 100; only the try event.
    for (const auto& bad : badArguments()) {
        EXPECT_EQ(bad.call(), bad.code) << bad.logLine;
        ++expected[std::string(bad.stem) + "try"];
    }
    for (const auto& row : exportRows()) {
        EXPECT_EQ(row.call(), 100) << row.stem;
        ++expected[std::string(row.stem) + "try"];
    }
    {
        const std::string log = platform.logFileText();
        // At least one rather than an exact number, because rows can share a line: GetStat with
        // null and with an empty id log the same text.
        for (const auto& bad : badArguments()) EXPECT_GE(countLines(log, "    " + std::string(bad.logLine)), 1u);
        EXPECT_GE(countLines(log, "    sdk not initialize"), exportRows().size());
    }

    // Initialised with every callback.
    initAndComplete(platform, fullCallbacks());
    for (const auto& row : exportRows()) {
        EXPECT_EQ(row.call(), row.answerWithCallbacks) << row.stem;
        ++expected[std::string(row.stem) + "try"];
        // The event follows from the returned code alone, so a row whose answer changes needs no
        // separate change to the expected events.
        ++expected[std::string(row.stem) + (row.answerWithCallbacks == 0 ? "success" : "fail")];
    }
    // Being initialised changes nothing for bad arguments: the same code comes back and still just
    // a try event is counted, so a fail event sent here would break the comparison at the end.
    for (const auto& bad : badArguments()) {
        EXPECT_EQ(bad.call(), bad.code) << bad.logLine;
        ++expected[std::string(bad.stem) + "try"];
    }
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    // Initialised without the answer callbacks: the core's codes and the fail events.
    initAndComplete(platform, minimalCallbacks());
    // The profile, language and popup-disallow rows need no answer callback and still expect 0
    // here. The other rows expect the code for their missing callback, such as 153 for GetToken.
    for (const auto& row : exportRows()) {
        EXPECT_EQ(row.call(), row.answerWithoutCallbacks) << row.stem;
        ++expected[std::string(row.stem) + "try"];
        ++expected[std::string(row.stem) + (row.answerWithoutCallbacks == 0 ? "success" : "fail")];
    }
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    EXPECT_GE(countLines(platform.logFileText(), "    OrlixPC_GetToken is fail"), 1u);

    // Events arrive some time after the call that caused them, so each type is awaited up to its
    // full count before the events are tallied. Without this the exact comparison below could run
    // on a partial list.
    for (const auto& [type, count] : expected) EXPECT_TRUE(platform.waitForEvent(type, count)) << type;
    std::map<std::string, std::size_t> seen;
    for (const auto& e : platform.events()) {
        if (e.type.rfind("pcsdk.", 0) != 0) continue;
        // The type is cut after its last dot: "pcsdk.gettoken.success" gives "pcsdk.gettoken.",
        // which matches a row. An event such as "pcsdk.onstat" gives just "pcsdk.", matches none
        // and stays out of the tally.
        const auto dot = e.type.rfind('.');
        const std::string stem = e.type.substr(0, dot + 1);
        bool isExport = false;
        for (const auto& row : exportRows()) isExport = isExport || stem == row.stem;
        if (isExport) ++seen[e.type];
    }
    // Comparing whole maps also catches what the waits above cannot: a surplus event raises a
    // count, and an unexpected type such as "pcsdk.setgameprofile.fail" adds a key.
    EXPECT_EQ(seen, expected);

    // The success events of the profile carry its values; later events carry it, and the language.
    bool profileEvent = false;
    // Plain assignment is enough for this flag because one stash success is expected in the whole
    // scenario: the pass without callbacks answers 502 and sends a fail event instead.
    bool laterCarriesFeed = false;
    for (const auto& e : platform.events()) {
        if (e.type == "pcsdk.setgameprofile.success") {
            profileEvent = true;
            EXPECT_EQ(e.params.at("world_id"), "w1");
            EXPECT_EQ(e.params.at("character_no"), "42");
        }
        if (e.type == "pcsdk.stashcustomevent.success") {
            // The character number is a JSON number in the event body, while the profile event's
            // own parameters carry it as the text "42". The language was given as "EN" and is
            // expected in lower case.
            laterCarriesFeed = e.body.find(R"("character_info":{"character_no":42,"world_id":"w1"})") != std::string::npos &&
                               e.body.find(R"("locale":"en")") != std::string::npos;
        }
        // Fail events of a core answer carry no parameters.
        if (e.type == "pcsdk.getstat.fail") {
            // This fail event comes from the missing callback, code 253. A call that ends in 900
            // through an exception is different: its fail event has a "what" parameter, as the
            // guid scenario below checks.
            EXPECT_TRUE(e.params.empty());
        }
    }
    EXPECT_TRUE(profileEvent);
    EXPECT_TRUE(laterCarriesFeed);
    // The 35-byte language travelled in the events while it was set; the refused one never did.
    bool longestCarried = false;
    for (const auto& e : platform.events()) {
        // The flag is or-ed over all events because the long language is current just until the
        // next row sets "EN", so few events carry it. The refused text cannot be confused with it:
        // the accepted tag ends in "x-ab" followed by a quote, so "hanidec-x-abc" does not match
        // it.
        longestCarried = longestCarried || e.body.find(R"("locale":"zh-hant-tw-u-ca-roc-nu-hanidec-x-ab")") != std::string::npos;
        EXPECT_EQ(e.body.find("hanidec-x-abc"), std::string::npos) << e.type;
    }
    EXPECT_TRUE(longestCarried);

    // The hidden popup lives beside the executable once the core is gone; leave no file behind.
    std::error_code ec;
    // The error_code overload of remove keeps a missing file from throwing, so the clean-up cannot
    // fail the scenario when there is nothing to delete.
    std::filesystem::remove(std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".orlix.popup.json", ec);
}

// The user number comes from the guid environment variable, set here before Init. Initialisation
// still completes with unparsable text; the failure shows up in the calls that need the number,
// which return 900 directly.
SCENARIO(ServiceExports, AGuidThatIsNoNumberTakesTheExceptionPath) {
    setenv("guid", "not-a-number", 1);
    Platform platform;
    routeEventsToPlatform(platform);
    initAndComplete(platform, fullCallbacks());
    EXPECT_EQ(OrlixPC_GetStat("kills"), 900);
    EXPECT_EQ(OrlixPC_GetAllAchievement(), 900);
    // Without the user's own rank no user number is needed.
    EXPECT_EQ(OrlixPC_GetRank("weekly", 1, 10, false), 0);
    ASSERT_TRUE(platform.waitForEvent("pcsdk.getstat.fail"));
    for (const auto& e : platform.events()) {
        if (e.type == "pcsdk.getstat.fail") {
            // The parameter holds the text of the exception, which tells this failure apart from a
            // core answer, whose fail event has no parameters.
            EXPECT_EQ(e.params.at("what"), "guid is not a decimal number");
        }
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// Walks through the preconditions of the coupon page: 460 without a profile, 460 again with a
// profile whose character number is 0, and 0 once the number is 42. The URL and headers then reach
// the game through its callback when the pump runs.
SCENARIO(ServiceExports, CouponPageIsBuiltLocally) {
    Platform platform;
    initAndComplete(platform, fullCallbacks());
    EXPECT_EQ(OrlixPC_GetCouponPopup(), 460);
    ASSERT_EQ(OrlixPC_SetGameProfile("w1", 0), 0);
    EXPECT_EQ(OrlixPC_GetCouponPopup(), 460);
    ASSERT_EQ(OrlixPC_SetGameProfile("w1", 42), 0);
    ASSERT_EQ(OrlixPC_SetLanguage("KO"), 0);
    ASSERT_EQ(OrlixPC_GetCouponPopup(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetCouponPopup"));
    const Received got = rec().snapshot();
    EXPECT_EQ(got.couponUrls.at(0), platform.service().httpUrl() + "/G-Coupon/RegCouponInGame.aspx");
    // Compared as an ordered list, so the order of the headers counts as well as their values. The
    // character number becomes text, and the language set as "KO" is sent as "ko".
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "launcher-access"}, {"ServerID", "w1"}, {"CharacterNo", "42"},
        {"Accept-Language", "ko"}, {"GameID", "mygame"}};
    EXPECT_EQ(got.couponHeaders.at(0), headers);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

namespace {

// Served by the simulated achievement service and checked field by field in the end-to-end
// scenario, so its values and those expectations must change together: goal_value 10 has to arrive
// as goalValue 10, and the name as the wide string L"First".
constexpr const char* kFirst =
    R"({"achievement_id":"first","name":"First","description":"d","default_image":"a","achieved_image":"b",)"
    R"("condition":{"goal_value":10,"value_operation":">=","type":"count"},"value":3,"status":"progress"})";
// Gives the full list a second entry, so that its length and order can be checked; of this one the
// scenario compares just the id.
constexpr const char* kSecond =
    R"({"achievement_id":"second","name":"Second","description":"d","default_image":"a","achieved_image":"b",)"
    R"("condition":{"goal_value":1,"value_operation":"==","type":"flag"},"value":1,"status":"done"})";

// One asynchronous request together with what its OnError must report. The script member installs
// a reply on the simulated service behind the request, and the scenario calls it with nullptr once
// a failure has been checked.
struct Operation {
    const char* name;
    // Expected in the OnError record. The values 4 to 8 differ between operations, which is what
    // lets the last part of the scenario tell five failures apart when they are in flight
    // together.
    int functionType;
    // Expected when the reply has a failing HTTP status. The response code below is for a 200
    // reply whose JSON reports an error or lacks a usable payload: for GetRank that is 354 against
    // 355.
    int httpCode;
    int responseCode;
    std::function<int()> call;
    std::function<void(Platform&, sim::RouteHandler)> script;
};

// GetStat and SetStat share the stats script, and the two achievement calls share theirs, so
// installing or clearing a reply for one of a pair does it for the other too. The list is built
// anew per call and returned by value; a range-for keeps it alive for the length of the loop.
std::vector<Operation> operations() {
    auto statsScript = [](Platform& p, sim::RouteHandler h) { p.stats->setScript(std::move(h)); };
    auto achievementScript = [](Platform& p, sim::RouteHandler h) { p.achievements->setScript(std::move(h)); };
    auto rankScript = [](Platform& p, sim::RouteHandler h) { p.leaderboards->setScript(std::move(h)); };
    return {
        {"GetStat", 4, 255, 256, [] { return OrlixPC_GetStat("kills"); }, statsScript},
        {"SetStat", 5, 255, 256, [] { return OrlixPC_SetStat("kills", 9); }, statsScript},
        {"GetAchievement", 6, 305, 306, [] { return OrlixPC_GetAchievement("first"); }, achievementScript},
        {"GetAllAchievement", 7, 305, 306, [] { return OrlixPC_GetAllAchievement(); }, achievementScript},
        {"GetRank", 8, 354, 355, [] { return OrlixPC_GetRank("weekly", 1, 10, true); }, rankScript},
    };
}

}  // namespace

// An id that cannot stand in the request's URL (a '[' or ']', or a second '#') is found on the game's
// thread before the request is handed over: the export answers 900 at once, its fail event carries
// the transport's refusal, and no callback follows; nothing is sent.
SCENARIO(ServiceExports, AnIdTheTransportRefusesAnswers900AtOnceWithNoCallback) {
    Platform platform;
    platform.stats->addStat(Platform::kMemberNo, "kills");
    routeEventsToPlatform(platform);
    initAndComplete(platform, fullCallbacks());
    // Requests to the log path are left out because the remote events are routed to the same
    // platform and would otherwise be counted as service traffic, at a moment the scenario does
    // not control.
    auto serviceRequests = [&platform] {
        std::size_t count = 0;
        for (const auto& r : platform.service().requests()) count += r.path != Platform::kLogPath ? 1 : 0;
        return count;
    };
    // Taken after initialisation, so requests made by Init belong to the baseline and the final
    // check can ask for exactly one more.
    const std::size_t before = serviceRequests();
    struct Case {
        const char* stem;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"pcsdk.getstat.", [] { return OrlixPC_GetStat("a[b"); }},
        {"pcsdk.setstat.", [] { return OrlixPC_SetStat("a[b", 9); }},
        {"pcsdk.getachievement.", [] { return OrlixPC_GetAchievement("x]y"); }},
        {"pcsdk.getrank.", [] { return OrlixPC_GetRank("lb#1#2", 1, 10, true); }},
    };
    // Drops what initialisation recorded. The later check compares the complete list of calls with
    // a single OnGetStat, and a leftover OnInitComplete would break it.
    rec().clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        EXPECT_EQ(c.call(), 900);
        const std::string fail = std::string(c.stem) + "fail";
        ASSERT_TRUE(platform.waitForEvent(fail));
        const auto events = platform.eventsOf(fail);
        // Each stem occurs in one case, so one fail event is the exact number, and taking the
        // first element below is unambiguous.
        ASSERT_EQ(events.size(), 1u);
        // The transport's text: the URL's scheme, host and path up to a '#', never its query.
        const std::string what = events[0].params.at("what");
        // rfind with position 0 is a starts-with test. Just the beginning is compared, since the
        // path after the host differs from case to case.
        EXPECT_EQ(what.rfind("http request refused: the URL is not valid (" + platform.service().httpUrl(), 0), 0u)
            << what;
        // This matters most for the rank request, whose URL has a query with the page index and
        // size.
        EXPECT_EQ(what.find('?'), std::string::npos) << what;
        EXPECT_EQ(platform.eventCount(std::string(c.stem) + "success"), 0u);
    }
    EXPECT_NE(platform.logFileText().find("    http request refused: the URL is not valid"), std::string::npos);

    // A request made after them is the only one sent, and its answer the only callback.
    ASSERT_EQ(OrlixPC_GetStat("kills"), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetStat"));
    EXPECT_EQ(rec().snapshot().calls, std::vector<std::string>{"OnGetStat"});
    // Read after the answer has arrived, so the one accepted request is already recorded, and a
    // refused one that had been sent would make the difference larger than 1.
    EXPECT_EQ(serviceRequests(), before + 1);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// Has two halves: five successful requests whose records are compared with the data set up here,
// then the same five operations against failing replies. Failures are scripted per service, so the
// stored data stays as it was set up.
SCENARIO(ServiceExports, StatsAchievementsAndRanksEndToEnd) {
    Platform platform;
    platform.stats->addStat(Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7, 1700000000123});
    platform.achievements->addAchievement(Platform::kMemberNo, "first", kFirst);
    platform.achievements->addAchievement(Platform::kMemberNo, "second", kSecond);
    platform.leaderboards->addLeaderboard("weekly", {{1001, 50, 1, "Ann", ""}, {1002, 40, 2, "Bob", ""}});
    initAndComplete(platform, fullCallbacks());

    ASSERT_EQ(OrlixPC_GetStat("kills"), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetStat"));
    // Runs after the read has been answered, so GetStat must see the 7 from the setup and not the
    // 9 written here.
    ASSERT_EQ(OrlixPC_SetStat("kills", 9), 0);
    ASSERT_TRUE(pumpUntilCall("OnSetStat"));
    ASSERT_EQ(OrlixPC_GetAchievement("first"), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetAchievement"));
    ASSERT_EQ(OrlixPC_GetAllAchievement(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetAllAchievement"));
    ASSERT_EQ(OrlixPC_GetRank("weekly", 1, 10, true), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetRank"));

    const Received got = rec().snapshot();
    // The answer to SetStat is recorded in statValues and not in stats, so one entry is right
    // although two stat requests were made.
    ASSERT_EQ(got.stats.size(), 1u);
    EXPECT_EQ(got.stats[0].statId, "kills");
    EXPECT_EQ(got.stats[0].serviceId, L"mygame");
    EXPECT_EQ(got.stats[0].currentValue, 7);
    EXPECT_EQ(got.stats[0].memberNo, Platform::kMemberNo);
    EXPECT_EQ(got.stats[0].updatedAt, 1700000000123u);
    ASSERT_EQ(got.statValues.size(), 1u);
    EXPECT_EQ(got.statValues[0].currentValue, 9);
    EXPECT_TRUE(got.statValues[0].updated);
    ASSERT_EQ(got.achievements.size(), 1u);
    EXPECT_EQ(got.achievements[0].id, "first");
    EXPECT_EQ(got.achievements[0].name, L"First");
    EXPECT_EQ(got.achievements[0].goalValue, 10);
    EXPECT_EQ(got.achievements[0].valueOperation, ">=");
    EXPECT_EQ(got.achievements[0].value, 3);
    EXPECT_EQ(got.achievements[0].status, "progress");
    ASSERT_EQ(got.achievementLists.size(), 1u);
    ASSERT_EQ(got.achievementLists[0].size(), 2u);
    EXPECT_EQ(got.achievementLists[0][1].id, "second");
    ASSERT_EQ(got.rankPages.size(), 1u);
    // The number passed along with the page of entries; it matches the two members put on the
    // board.
    EXPECT_EQ(got.rankPages[0].second, 2u);
    ASSERT_EQ(got.rankPages[0].first.size(), 2u);
    EXPECT_EQ(got.rankPages[0].first[0].memberNo, 1001u);
    EXPECT_EQ(got.rankPages[0].first[0].nickname, L"Ann");
    EXPECT_EQ(got.rankPages[0].first[1].score, 40);
    const auto rankRequest = platform.requestsTo(sim::LeaderboardRoutes::path("weekly")).at(0);
    // The last argument of GetRank was true, which asks for the user's own rank and so adds the
    // user number to the query.
    EXPECT_EQ(rankRequest.params.find("user_id")->second, "1001");
    for (const char* type : {"pcsdk.onstat", "pcsdk.onsetstat", "pcsdk.onachievement", "pcsdk.onallachievement",
                             "pcsdk.onrank"}) {
        EXPECT_TRUE(platform.waitForEvent(type)) << type;
    }

    // Every failure row: one OnError per request, with its codes.
    struct Row {
        const char* name;
        sim::RouteHandler reply;
        bool httpError;
        int external;
    };
    // For GetStat the rows work out as result 255 with external 500, 256 with 7, and twice 256
    // with 0. In the last two the service reports code 0, so the failure lies in the payload
    // alone. A string is the wrong kind for all five operations, which lets one reply serve them
    // all.
    const std::vector<Row> rows = {
        {"status 500", [](const sim::RecordedRequest&) { return sim::Reply::json(500, "{}"); }, true, 500},
        {"code 7", [](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":7,"value":null})"); }, false, 7},
        {"missing payload", [](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":0})"); }, false, 0},
        {"wrong payload kind", [](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":0,"value":"x"})"); }, false, 0},
    };
    for (const Row& row : rows) {
        for (const auto& op : operations()) {
            SCOPED_TRACE(std::string(row.name) + " " + op.name);
            rec().clear();
            op.script(platform, row.reply);
            ASSERT_EQ(op.call(), 0);
            ASSERT_TRUE(pumpUntilCall("OnError"));
            const Received failed = rec().snapshot();
            // Comparing the whole list shows that no success callback came along with the error.
            ASSERT_EQ(failed.calls, (std::vector<std::string>{"OnError"}));
            EXPECT_EQ(failed.errors[0].functionType, op.functionType);
            EXPECT_EQ(failed.errors[0].result, row.httpError ? op.httpCode : op.responseCode);
            EXPECT_EQ(failed.errors[0].externalError, row.external);
            EXPECT_STRNE(failed.errors[0].message, "");
            op.script(platform, nullptr);
        }
    }
    // Not JSON, and silence (the transport gives up): the five at once, each with one OnError.
    for (const char* name : {"not json", "silence"}) {
        SCOPED_TRACE(name);
        rec().clear();
        const bool silence = std::string(name) == "silence";
        // All replies are installed before the first call below, because operations share services
        // and the calls are then in flight together.
        for (const auto& op : operations()) {
            op.script(platform, [silence](const sim::RecordedRequest&) {
                return silence ? sim::Reply::silence() : sim::Reply::json(200, "not json at all");
            });
        }
        for (const auto& op : operations()) ASSERT_EQ(op.call(), 0) << op.name;
        ASSERT_TRUE(pumpUntilCall("OnError", operations().size()));
        const Received failed = rec().snapshot();
        EXPECT_EQ(failed.calls.size(), operations().size());
        // The failures may arrive in any order, so the function types are collected in a set. Five
        // calls and five distinct types together prove one OnError per operation. The result is
        // merely checked to be nonzero, and external is 0 because no service error was received.
        std::set<int> types;
        for (const auto& error : failed.errors) {
            types.insert(error.functionType);
            EXPECT_EQ(error.externalError, 0);
            EXPECT_NE(error.result, 0);
        }
        EXPECT_EQ(types, (std::set<int>{4, 5, 6, 7, 8}));
        for (const auto& op : operations()) op.script(platform, nullptr);
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace exports_test
