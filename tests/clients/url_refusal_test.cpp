// The rule for a game's text put into a URL path as one segment, and the game's-thread check of the
// stats, achievement and rank clients against what their requests meet: for every host, game id and
// id of the tables, refusesUrl answers whether the client's builder or the transport refuses the
// request. A disagreement either way is a fault the game sees: a refused id that answers 0 and fails
// later through OnError, or an id that would be sent answering 900. An id that is not refused reaches
// the service as exactly itself, in one path segment.
#include "sdk/http/UrlRefusal.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/clients/AchievementRest.h"
#include "sdk/clients/LeaderboardRest.h"
#include "sdk/clients/StatsRest.h"
#include "sdk/http/Restful.h"
#include "sdk/http/UrlCheck.h"
#include "tests/support/PathSegment.h"

namespace {

constexpr std::uint64_t kMember = 1001;

// Texts a game may put after the host: plain, each refused character, escapes of them, what the
// transport percent-encodes, and what starts a query or a fragment.
// clang-format off
const std::vector<std::string>& texts() {
    static const std::vector<std::string> rows = {
        "kills", "a[b", "x]y", "[", "]", "[]", "lb#1#2", "##", "a#b", "#", "a#", "%5B", "%5D", "%23", "a%23#b",
        "%", "a%zz", "a%2", "a b", "a\tb", "\"<>{}|\\^`", "\x7f", "\xc3\xa9t\xc3\xa9", "\xff\xfe", "a?b",
        "a?b#c", "a?b#c#d", "a?[", "a/b", "../..", "a;b=c&d", "@:!$&'()*+,", "~-._", "x://h/"};
    return rows;
}

// Hosts the transport takes, with and without a path, a query or a fragment of their own.
const std::vector<std::string>& usableHosts() {
    static const std::vector<std::string> rows = {
        "https://localhost:8443", "http://127.0.0.1:9", "https://[::1]:8443", "HTTPS://Api.Example.Invalid",
        "https://h.invalid/base", "https://h.invalid/base?x=1", "https://h.invalid#top", "https://h.invalid/a%20b"};
    return rows;
}

// Hosts the transport refuses for themselves, whatever follows them.
const std::vector<std::string>& unusableHosts() {
    static const std::vector<std::string> rows = {
        "", "localhost:8443", "ftp://h.invalid", "https://", "https://h.invalid/p[", "https://h.invalid#a#b"};
    return rows;
}

const std::vector<std::string>& gameIds() {
    static const std::vector<std::string> rows = {"mygame", "g#1", "g[1", "g%23", "g?x", "g\xc3\xa9"};
    return rows;
}
// clang-format on

std::vector<std::string> allHosts() {
    std::vector<std::string> hosts = usableHosts();
    hosts.insert(hosts.end(), unusableHosts().begin(), unusableHosts().end());
    return hosts;
}

// Whether the request built by build is refused on its way: by the client's builder (an id that cannot
// stand as one path segment) or by the transport.
bool refusedOnTheWay(const std::function<std::string()>& build) {
    std::string url;
    try {
        url = build();
    } catch (const std::invalid_argument&) {
        return true;
    }
    return !sdk::Restful::isUsableUrl(url);
}

// What the request meets against what the client's check said. The check is exact on a host the
// transport takes; one it refuses for itself makes every request refused, which the request then meets
// on the transport's thread, whatever the check said.
void expectAgrees(const std::string& host, bool checkRefused, const std::function<std::string()>& build,
                  const std::string& shown) {
    const bool refused = refusedOnTheWay(build);
    if (sdk::Restful::isUsableUrl(host + "/")) {
        EXPECT_EQ(checkRefused, refused) << host << " " << shown;
    } else {
        EXPECT_TRUE(refused) << host << " " << shown;
    }
}

// The encoded URL, as the transport sends it, from after prefix up to the end of its path.
std::string segmentAfter(const std::string& url, const std::string& prefix) {
    const std::string encoded = sdk::Restful::encodeUrl(url);
    EXPECT_EQ(encoded.rfind(prefix, 0), 0u) << encoded;
    const std::string rest = encoded.substr(prefix.size());
    return rest.substr(0, rest.find_first_of("?#"));
}

// Each refused form of the rule, and texts that stand as one segment.
// clang-format off
const std::vector<std::string> kRefusedIds = {
    "kills#a", "kills?x=1", "a/b", "..", ".", "kil%6Cs", "%", "%41", "/", "?", "#", "kills/", "/kills",
    "a[b", "x]y", "../kills", "kills%2F..", "a#b#c"};
const std::vector<std::string> kAllowedIds = {
    "kills", "a.b", "...", ".a", "a.", "x y", " ", "\xc3\xa9t\xc3\xa9", "\xe6\xad\xbb\xe4\xba\xa1", "\xff\xfe",
    "a;b=c&d", "@:!$&'()*+,", "~-._", "\"<>{}|\\^`", "a\tb", "\x7f", "x:y", "-"};
// clang-format on

TEST(UrlRefusalTest, AnIdIsRefusedAsAPathSegmentExactlyWhenItCouldNameAnotherResource) {
    for (const std::string& id : kRefusedIds) {
        EXPECT_TRUE(sdk::refusedAsPathSegment(id)) << id;
        EXPECT_TRUE(sdk::UrlRefusal().segment(id).refused()) << id;
    }
    for (const std::string& id : kAllowedIds) {
        EXPECT_FALSE(sdk::refusedAsPathSegment(id)) << id;
        EXPECT_FALSE(sdk::UrlRefusal().host("https://h.invalid").segment(id).refused()) << id;
    }
    // A text is refused for the segment it stands in, whatever stands beside it.
    EXPECT_TRUE(sdk::UrlRefusal().segment("mygame").segment("a/b").refused());
    EXPECT_TRUE(sdk::UrlRefusal().segment("g?x").segment("kills").refused());
    EXPECT_FALSE(sdk::UrlRefusal().segment("mygame").segment("kills").refused());
}

TEST(UrlRefusalTest, AnIdThatIsNotRefusedReachesTheServiceAsItselfInOneSegment) {
    const std::string host = "https://h.invalid";
    const std::string statPrefix = host + "/stats/v2.0/service/mygame/member/1001/";
    const std::string achievementPrefix = host + "/achievement/v2.0/service/mygame/member/1001/";
    const std::string rankPrefix = host + "/vexil/v2.0/rank/";
    for (const std::string& id : kAllowedIds) {
        for (const std::string& segment :
             {segmentAfter(sdk::StatsRest::_statUrl(host, "mygame", kMember, id), statPrefix),
              segmentAfter(sdk::AchievementRest::_achievementUrl(host, "mygame", kMember, id), achievementPrefix),
              segmentAfter(sdk::LeaderboardRest::_rankUrl(host, id, kMember, 1, 10), rankPrefix)}) {
            EXPECT_EQ(segment.find('/'), std::string::npos) << id << " -> " << segment;
            EXPECT_EQ(orlix::test::decodedSegment(segment), id) << segment;
        }
    }
    // The rank URL's query is its own: the id ends where it begins.
    EXPECT_EQ(sdk::Restful::encodeUrl(sdk::LeaderboardRest::_rankUrl(host, "x y", 0, 1, 10)),
              rankPrefix + "x%20y?page_index=1&page_size=10");
}

// The builders refuse what the rule refuses, in any of their segments, and their refusal names
// neither the id nor anything after it (no query).
TEST(UrlRefusalTest, TheBuildersRefuseEveryFormOfTheRuleWithTheTransportsKindOfText) {
    const std::string host = "https://h.invalid";
    for (const std::string& id : kRefusedIds) {
        const std::vector<std::pair<std::string, std::function<std::string()>>> builds = {
            {host + "/stats/v2.0/service/mygame/member/1001/",
             [&] { return sdk::StatsRest::_statUrl(host, "mygame", kMember, id); }},
            {host + "/stats/v2.0/service/", [&] { return sdk::StatsRest::_statUrl(host, id, kMember, "kills"); }},
            {host + "/achievement/v2.0/service/mygame/member/1001/",
             [&] { return sdk::AchievementRest::_achievementUrl(host, "mygame", kMember, id); }},
            {host + "/achievement/v2.0/service/",
             [&] { return sdk::AchievementRest::_achievementsUrl(host, id, kMember); }},
            {host + "/vexil/v2.0/rank/", [&] { return sdk::LeaderboardRest::_rankUrl(host, id, kMember, 1, 10); }},
        };
        for (const auto& [shownBefore, build] : builds) {
            try {
                const std::string url = build();
                ADD_FAILURE() << id << " built " << url;
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()),
                          "http request refused: the URL is not valid (" + shownBefore +
                              "): an id would not stand as one segment of its path")
                    << id;
            }
        }
    }
}

TEST(UrlRefusalTest, TheTablesHostsAreWhatTheyAreNamed) {
    for (const std::string& host : usableHosts()) EXPECT_TRUE(sdk::Restful::isUsableUrl(host + "/")) << host;
    for (const std::string& host : unusableHosts())
        EXPECT_FALSE(sdk::Restful::isUsableUrl(host + "/")) << host;
}

// Texts that stand after the host as they are (the host's own path): the transport's rule alone.
TEST(UrlRefusalTest, OneTextIsJudgedAsTheTransportJudgesIt) {
    for (const std::string& text : texts()) {
        EXPECT_EQ(sdk::UrlRefusal().text(text).refused(), sdk::transport::refusedAfterHost(text)) << text;
    }
}

TEST(UrlRefusalTest, TheHashesOfEveryTextCountTogether) {
    EXPECT_FALSE(sdk::UrlRefusal().text("a").text("#b").text("c").refused());
    EXPECT_TRUE(sdk::UrlRefusal().text("#a").text("b").text("#c").refused());
    EXPECT_TRUE(sdk::UrlRefusal().host("https://h.invalid#top").text("a#b").refused());
    // The brackets of an address stand in the host, not after it.
    EXPECT_FALSE(sdk::UrlRefusal().host("https://[::1]:8443").text("a").refused());
}

TEST(UrlRefusalTest, StatsClientAgreesWithTheTransportOnItsUrl) {
    const auto stats = std::make_shared<sdk::StatsRest>();
    for (const std::string& host : allHosts()) {
        for (const std::string& gameId : gameIds()) {
            for (const std::string& id : texts()) {
                expectAgrees(host, stats->refusesUrl(host, gameId, id),
                             [&] { return sdk::StatsRest::_statUrl(host, gameId, kMember, id); }, gameId + " " + id);
            }
        }
    }
}

TEST(UrlRefusalTest, AchievementClientAgreesWithTheTransportOnBothUrls) {
    const auto achievements = std::make_shared<sdk::AchievementRest>();
    for (const std::string& host : allHosts()) {
        for (const std::string& gameId : gameIds()) {
            expectAgrees(host, achievements->refusesUrl(host, gameId, std::string()),
                         [&] { return sdk::AchievementRest::_achievementsUrl(host, gameId, kMember); }, gameId);
            for (const std::string& id : texts()) {
                expectAgrees(host, achievements->refusesUrl(host, gameId, id),
                             [&] { return sdk::AchievementRest::_achievementUrl(host, gameId, kMember, id); },
                             gameId + " " + id);
            }
        }
    }
}

TEST(UrlRefusalTest, LeaderboardClientAgreesWithTheTransportOnItsUrl) {
    const auto ranks = std::make_shared<sdk::LeaderboardRest>();
    for (const std::string& host : allHosts()) {
        for (const std::string& id : texts()) {
            for (const std::uint64_t userNo : {std::uint64_t{0}, kMember}) {
                expectAgrees(host, ranks->refusesUrl(host, id),
                             [&] { return sdk::LeaderboardRest::_rankUrl(host, id, userNo, 1, 10); }, id);
            }
        }
    }
}

}  // namespace
