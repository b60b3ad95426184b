// The game's-thread check of the stats, achievement and rank clients against the transport itself: for
// every host, game id and id of the tables, refusesUrl answers what Restful::isUsableUrl says of the
// URL the client builds. A disagreement either way is a fault the game sees: a refused id that
// answers 0 and fails later through OnError, or an id the transport takes that answers 900.
#include "sdk/http/UrlRefusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/clients/AchievementRest.h"
#include "sdk/clients/LeaderboardRest.h"
#include "sdk/clients/StatsRest.h"
#include "sdk/http/Restful.h"
#include "sdk/http/UrlCheck.h"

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

// What the transport says of url against what the client's check said. The check is exact on a host
// the transport takes; one it refuses for itself makes every URL refused, which the request then
// meets on the transport's thread, whatever the check said.
void expectAgrees(const std::string& host, bool checkRefused, const std::string& url) {
    const bool transportRefuses = !sdk::Restful::isUsableUrl(url);
    if (sdk::Restful::isUsableUrl(host + "/")) {
        EXPECT_EQ(checkRefused, transportRefuses) << url;
    } else {
        EXPECT_TRUE(transportRefuses) << url;
    }
}

TEST(UrlRefusalTest, TheTablesHostsAreWhatTheyAreNamed) {
    for (const std::string& host : usableHosts()) EXPECT_TRUE(sdk::Restful::isUsableUrl(host + "/")) << host;
    for (const std::string& host : unusableHosts())
        EXPECT_FALSE(sdk::Restful::isUsableUrl(host + "/")) << host;
}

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
                             sdk::StatsRest::_statUrl(host, gameId, kMember, id));
            }
        }
    }
}

TEST(UrlRefusalTest, AchievementClientAgreesWithTheTransportOnBothUrls) {
    const auto achievements = std::make_shared<sdk::AchievementRest>();
    for (const std::string& host : allHosts()) {
        for (const std::string& gameId : gameIds()) {
            expectAgrees(host, achievements->refusesUrl(host, gameId, std::string()),
                         sdk::AchievementRest::_achievementsUrl(host, gameId, kMember));
            for (const std::string& id : texts()) {
                expectAgrees(host, achievements->refusesUrl(host, gameId, id),
                             sdk::AchievementRest::_achievementUrl(host, gameId, kMember, id));
            }
        }
    }
}

// The id stands before the query: a '#' in it makes the query part of the fragment.
TEST(UrlRefusalTest, LeaderboardClientAgreesWithTheTransportOnItsUrl) {
    const auto ranks = std::make_shared<sdk::LeaderboardRest>();
    for (const std::string& host : allHosts()) {
        for (const std::string& id : texts()) {
            for (const std::uint64_t userNo : {std::uint64_t{0}, kMember}) {
                expectAgrees(host, ranks->refusesUrl(host, id),
                             sdk::LeaderboardRest::_rankUrl(host, id, userNo, 1, 10));
            }
        }
    }
}

}  // namespace
