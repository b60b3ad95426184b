// What the network settings cost a game over a long session: trust stores that change from one
// initialisation to the next, a log host whose name does not exist, a proxy the player's machine
// names while the name server is dead. Each is bounded: the descriptors and memory of the trust
// store copies, the queries a name that does not exist costs, and the initialisation's time when
// no_proxy exempts the platform.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "support/FileText.h"
#include "support/PrivateHosts.h"
#include "support/ProcessCensus.h"
#include "support/TestPki.h"
#include "tests/support/blackbox/OutageSupport.h"

namespace outage_test {
namespace {

// The descriptor limit a game may run under: the library's share must stay small and flat.
constexpr rlim_t kDescriptorLimit = 256;
// The sanitizer builds, many times slower, make fewer: they look for errors, not for figures.
constexpr int kInits = kTimed ? 200 : 60;

// A trust store of its own content: the test CA, and filler that curl skips, about 200 KiB in all (the
// size of the system bundle).
std::string storeText(const std::string& tag) {
    std::string text = orlix::test::readFile(orlix::test::testPki().trustedCaFile);
    text += "\n# " + tag + "\n";
    const std::string filler = "# " + std::string(76, 'x') + "\n";
    while (text.size() < 200 * 1024) text += filler;
    return text;
}

// What the process holds after an initialisation, the most of several.
struct Held {
    std::size_t files = 0;    // descriptors other than sockets
    std::size_t sockets = 0;  // client sockets: kept connections, curl's to close
    std::size_t resident = 0;
    std::size_t heap = 0;  // bytes in use
    orlix::test::MemoryFiles copies;

    void atLeast(const std::set<int>& servers) {
        const std::size_t descriptors = orlix::test::descriptorsApartFromServers(servers);
        const std::size_t nonSockets = orlix::test::nonSocketDescriptorCount();
        const orlix::test::MemoryFiles now = orlix::test::openMemoryFiles("orlix-trust-store");
        files = std::max(files, nonSockets);
        sockets = std::max(sockets, descriptors > nonSockets ? descriptors - nonSockets : 0);
        resident = std::max(resident, orlix::test::residentBytes());
        heap = std::max(heap, orlix::test::heapInUseBytes());
        copies.count = std::max(copies.count, now.count);
        copies.bytes = std::max(copies.bytes, now.bytes);
    }
    std::string text() const {
        return std::to_string(files) + " descriptors apart from sockets, " + std::to_string(sockets) +
               " client sockets, " + std::to_string(resident / 1024) + " KiB resident, " +
               std::to_string(heap / 1024) + " KiB of heap in use, " +
               std::to_string(copies.count) + " trust store copies of " + std::to_string(copies.bytes / 1024) + " KiB";
    }
};

// kInits initialisations, each with the trust store storeFor(i) names, each to OnInitComplete and
// UnInit, under a limit of kDescriptorLimit descriptors. What the process holds in the last quarter
// of them is what it held in the second, and the game can still open a file. A store that
// changed cannot reuse the connections of the one before: curl keeps those until it finds their
// service closed them (at most once a second) or its cache of kept connections is full, so the
// sockets, and the memory each connection's TLS state holds, are counted apart.
void initsWithStores(const std::string& what, const std::function<std::string(int)>& storeFor) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min(limit.rlim_max, kDescriptorLimit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    Platform platform;
    const std::set<int> servers = {platform.service().httpPort(), platform.service().httpsPort()};
    Held early;
    Held late;
    for (int i = 0; i < kInits; ++i) {
        ::setenv("SSL_CERT_FILE", storeFor(i).c_str(), 1);
        const double seconds = initAndTime(platform.config());
        ASSERT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_INITIALIZED)
            << "Init " << i + 1 << " did not complete (" << seconds << " s)";
        ASSERT_EQ(OrlixPC_UnInit(), 0);
        // The platform runs in this process and records every request: only the library's memory counts.
        platform.service().clearRequests();
        if (i >= kInits / 4 && i < kInits / 2) early.atLeast(servers);
        if (i >= kInits - kInits / 4) late.atLeast(servers);
    }
    std::FILE* file = std::fopen((platform.scratch() + "/game-save.txt").c_str(), "w");
    const bool opened = file != nullptr;
    if (file) std::fclose(file);
    figures(std::to_string(kInits) + " Inits, " + what + "; the most in their second quarter: " + early.text() +
            "; in their last: " + late.text());
    EXPECT_TRUE(opened) << "the game cannot open a file any more";
    EXPECT_LE(late.copies.count, 2u) << "trust store copies pile up";
    EXPECT_LE(late.files, early.files + 2) << "descriptors grow with the Inits";
    // curl's cache of kept connections (72 at most), and the transfers in flight.
    EXPECT_LE(late.sockets, 72u + 8u) << "kept connections beyond curl's bound";
    if (kTimed) {
        // A store's bytes kept per Init would add 200 KiB each, 20 MiB from the second quarter to the
        // last; a kept connection holds about 300 KiB. The heap in use grows by under 1.5 MiB as
        // bounded caches fill (TLS sessions, here and in the platform's server); resident memory moves
        // more, by the pages the allocator keeps after frees and the arenas threads happen to use,
        // 2 to 10 MiB with a busy machine's timing, so its bound catches only what the allocator does
        // not hand out (a mapping kept per Init).
        const std::size_t moreSockets = late.sockets > early.sockets ? late.sockets - early.sockets : 0;
        const std::size_t forSockets = moreSockets * 400u * 1024u;
        EXPECT_LE(late.heap, early.heap + 8u * 1024u * 1024u + forSockets) << "the heap grows with the Inits";
        EXPECT_LE(late.resident, early.resident + 16u * 1024u * 1024u + forSockets) << "memory grows with the Inits";
    }
}

ORLIX_SCENARIO(SettingsCost, TwoHundredInitsAlternatingTwoTrustStoresHoldFlat) {
    const std::string folder = orlix::test::testPki().directory;
    const std::string stores[] = {folder + "/alternating-a.pem", folder + "/alternating-b.pem"};
    orlix::test::writeFile(stores[0], storeText("store a"));
    orlix::test::writeFile(stores[1], storeText("store b"));
    initsWithStores("two trust stores alternating", [&](int i) { return stores[i % 2]; });
}

ORLIX_SCENARIO(SettingsCost, TwoHundredInitsEachWithANewTrustStoreHoldFlat) {
    const std::string folder = orlix::test::testPki().directory;
    initsWithStores("a new trust store each", [&](int i) {
        const std::string path = folder + "/store-" + std::to_string(i) + ".pem";
        orlix::test::writeFile(path, storeText("store " + std::to_string(i)));
        return path;
    });
}

// The log host's name does not exist (the name server answers so at once). A game making three
// exports a frame, each with its remote events: the name is asked for at most once per
// HostLookups::kFailureHeld (5 s), however many batches of events name it.
ORLIX_SCENARIO(SettingsCost, ALogHostNameThatDoesNotExistIsAskedForRarely) {
    const char* const unknown = kUnknownLogName;
    orlix::test::DeadNameServer names(orlix::test::DeadNameServer::kLocalhostOnly, unknown);
    SKIP_WITHOUT_NAMESPACES(names);
    Platform platform;
    sendEventsToUnknownName(platform);
    const auto start = Clock::now();
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    std::size_t calls = 0;
    playFrames(20s, [&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(OrlixPC_GetStat(kStat), 0);
            ++calls;
        }
    });
    // Counted, then timed: the time covers every lookup counted.
    const std::size_t lookups = names.unknownNameLookups();
    const std::size_t queries = names.unknownNameQueries();
    const double seconds = secondsSince(start);
    EXPECT_TRUE(pumpUntilStatsEnded(calls)) << "a GetStat never got its callback";
    figures(std::to_string(calls) + " GetStats in " + std::to_string(seconds) + " s from Init, their remote events to " +
            unknown + ": " + std::to_string(lookups) + " lookups of it (" + std::to_string(queries) +
            " queries, both address families)");
    EXPECT_GE(lookups, 1u) << "the name was never asked for: the scenario shows nothing";
    // One when the first events came, then one per hold at most.
    EXPECT_LE(lookups, 1 + static_cast<std::size_t>(seconds / 5.0)) << "the name server is asked again and again";
    EXPECT_EQ(statOutcomes().total(), calls) << "a GetStat got more than one callback";
    // The sanitizer builds cannot keep up with 180 requests a second: only every callback is checked.
    if (kTimed) {
        EXPECT_EQ(statOutcomes().answered, calls) << "a GetStat failed beside the failing remote events";
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// A player's machine names a proxy that must be looked up, with no_proxy exempting localhost, and
// its name server never answers: requests to localhost go straight to it, and Init completes as on a
// healthy machine, without waiting for the proxy's lookup.
ORLIX_SCENARIO(SettingsCost, NoProxyExemptsThePlatformFromTheProxysLookup) {
    orlix::test::DeadNameServer names;
    SKIP_WITHOUT_NAMESPACES(names);
    Platform platform({{"https_proxy", "http://proxy.orlix.test:3128"},
                       {"http_proxy", "http://proxy.orlix.test:3128"},
                       {"no_proxy", "localhost"}});
    // Every service the configuration names on localhost too, as the API host is.
    platform.serverConfig->setAddresses(
        sim::ServerConfigRoutes::allAddresses("http://localhost:" + std::to_string(platform.service().httpPort())));
    const double seconds = initAndTime(platform.config());
    const bool complete = OrlixPC_GetInitState() == ORLIX_PC_INIT_STATE_INITIALIZED;
    figures("with a proxy to look up, no_proxy=localhost and a dead name server, Init against localhost " +
            std::string(complete ? "completed" : "failed") + " after " + std::to_string(seconds) + " s; " +
            std::to_string(names.queries()) + " queries reached the name server");
    EXPECT_TRUE(complete) << "Init waited for the proxy's lookup";
    // Waiting for the lookup, Init would fail at its request's deadline or end with the lookup (4 to
    // 10 s); unhindered, it completes in 0.13 s here with every processor busy.
    if (kTimed) {
        EXPECT_LE(seconds, 2.5) << "Init waited for the proxy's lookup";
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace
}  // namespace outage_test
