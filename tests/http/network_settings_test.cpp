// What the transport's settings cost and how they route a request: the trust store's copies (one per
// content, closed after their last user, never named twice by one path), the one reader of trust
// stores, the proxy's host and curl's no_proxy rules, and the name lookups' hold on a failure.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <list>
#include <set>
#include <string>
#include <thread>

#include "sdk/http/CurlEngine.h"
#include "sdk/http/HostLookup.h"
#include "sdk/http/NetworkSettings.h"
#include "sdk/http/Restful.h"
#include "sdk/http/SettingsReader.h"
#include "sdk/http/TrustAnchors.h"
#include "sdk/http/TrustStore.h"
#include "sdk/http/UrlCheck.h"
#include "sdk/platform/SafeFile.h"
#include "support/FileText.h"
#include "support/SimPlatform.h"
#include "support/TestPki.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orlix::test::Count;
using orlix::test::waitUntil;
using sdk::NetworkEnvironment;
using sdk::NetworkSettings;
using sdk::SettingsReader;
using sdk::TrustAnchors;
using sdk::TrustStore;
using sdk::transport::HostLookups;
using sdk::transport::NoProxy;
using sdk::transport::ProxyHost;

// ----- curl's no_proxy rules and the proxy's host ----------------------------------------------------

TEST(NoProxy, DecidesAsCurlDoes) {
    struct Case {
        const char* list;
        const char* host;
        bool exempt;
    };
    const Case cases[] = {
        {"", "localhost", false},
        {"*", "api.orlix.test", true},
        {"*", "127.0.0.1", true},
        {"localhost", "localhost", true},
        {"LocalHost", "localhost", true},
        {"localhost", "localhost.", true},
        {"orlix.test", "orlix.test", true},
        {"orlix.test", "api.orlix.test", true},
        {".orlix.test", "api.orlix.test", true},
        {".orlix.test", "orlix.test", true},
        {"orlix.test.", "api.orlix.test", true},
        {"orlix.test", "notorlix.test", false},
        {"orlix.test", "orlix.test.example", false},
        {"api.orlix.test", "orlix.test", false},
        {"localhost:8080", "localhost", false},
        {"a.test,localhost", "localhost", true},
        {"a.test, localhost", "localhost", true},
        {"a.test,,localhost,", "localhost", true},
        {"a.test localhost", "localhost", true},
        {"localhost,*", "api.orlix.test", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.0/8", "127.1.2.3", true},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"127.0.0.1/0", "127.0.0.2", false},
        {"127.0.0.1/33", "127.0.0.1", false},
        {"127.0.0.1", "localhost", false},
        {"localhost", "127.0.0.1", false},
        {"::1", "::1", true},
        {"[::1]", "::1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoProxy(c.list).exempts(c.host), c.exempt) << "no_proxy \"" << c.list << "\", host " << c.host;
    }
}

TEST(ProxyHost, ReadsTheHostAndPortAsCurlDoes) {
    struct Case {
        const char* proxy;
        const char* host;  // nullptr: not readable
        int port;
        bool literal;
    };
    const Case cases[] = {
        {"http://proxy.orlix.test:3128", "proxy.orlix.test", 3128, false},
        {"proxy.orlix.test", "proxy.orlix.test", 1080, false},
        {"proxy.orlix.test:8080", "proxy.orlix.test", 8080, false},
        {"https://proxy.orlix.test", "proxy.orlix.test", 443, false},
        {"HTTP://user:secret@Proxy.Orlix.Test:8080/", "proxy.orlix.test", 8080, false},
        {"http://10.0.0.1:3128", "10.0.0.1", 3128, true},
        {"http://[::1]:3128", "::1", 3128, true},
        {"http://proxy.orlix.test:99999", nullptr, 0, false},
        {"http://proxy.orlix.test:port", nullptr, 0, false},
        {"http://[::1", nullptr, 0, false},
        {"", nullptr, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        const std::optional<ProxyHost> found = ProxyHost::of(c.proxy);
        if (!c.host) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->host, c.host);
        EXPECT_EQ(found->port, c.port);
        EXPECT_EQ(found->literal, c.literal);
    }
}

// The name a request's connection needs looked up: the proxy's, unless no_proxy exempts the host.
TEST(NetworkSettings, TheLookedUpNameFollowsNoProxy) {
    NetworkEnvironment env;
    env.certFile = orlix::test::testPki().trustedCaFile;
    env.httpsProxy = "http://proxy.orlix.test:3128";
    env.noProxy = "localhost,.orlix.test";
    const NetworkSettings::Loaded loaded = NetworkSettings::load(env);
    ASSERT_TRUE(loaded.settings) << loaded.failure;
    struct Case {
        const char* url;
        const char* name;  // nullptr: nothing to look up
        int port;
    };
    const Case cases[] = {
        {"https://localhost:8443/x", "localhost", 8443},
        {"https://api.orlix.test/x", "api.orlix.test", 443},
        {"https://platform.example/x", "proxy.orlix.test", 3128},
        {"https://127.0.0.1:8443/x", "proxy.orlix.test", 3128},
        // No http proxy: a plain request goes to its own host.
        {"http://platform.example/x", "platform.example", 80},
        {"http://127.0.0.1:8080/x", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string name;
        int port = 0;
        const bool lookUp = loaded.settings->lookupTarget(*sdk::transport::originOf(c.url), name, port);
        ASSERT_EQ(lookUp, c.name != nullptr);
        if (!c.name) continue;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(port, c.port);
    }
}

// ----- The trust store's copies ----------------------------------------------------------------------

std::string pem(const std::string& path) {
    return orlix::test::readFile(path);
}

// The form curl parses whole, where its TLS is not this library's OpenSSL.
TEST(TrustStore, OneCopyPerContentClosedAfterItsLastHolder) {
    const std::size_t before = TrustStore::copiesHeld();
    const std::string a = pem(orlix::test::testPki().trustedCaFile);
    const std::string b = a + "\n# another store\n";
    auto first = TrustStore::holding(a, TrustStore::Form::copy);
    auto again = TrustStore::holding(a, TrustStore::Form::copy);
    auto other = TrustStore::holding(b, TrustStore::Form::copy);
    ASSERT_FALSE(first->path().empty()) << "no sealed copy could be made here";
    EXPECT_EQ(first, again) << "the same content got a copy of its own";
    EXPECT_NE(first, other);
    EXPECT_EQ(TrustStore::copiesHeld(), before + 2);
    // Each path opens its own content.
    EXPECT_EQ(sdk::platform::readRegularFile(first->path(), 1u << 20).bytes, a);
    EXPECT_EQ(sdk::platform::readRegularFile(other->path(), 1u << 20).bytes, b);
    first.reset();
    EXPECT_EQ(TrustStore::copiesHeld(), before + 2) << "closed while still held";
    again.reset();
    EXPECT_EQ(TrustStore::copiesHeld(), before + 1);
    other.reset();
    EXPECT_EQ(TrustStore::copiesHeld(), before);
}

// The descriptor number of a closed copy goes to the next one: its path is spelt anew, so that
// nothing curl keeps by the old path's text is taken for the new store.
TEST(TrustStore, ACopyOnAReusedDescriptorHasAPathOfItsOwn) {
    const std::string a = pem(orlix::test::testPki().trustedCaFile);
    std::set<std::string> paths;
    std::set<std::string> descriptors;
    for (int i = 0; i < 20; ++i) {
        const std::string bytes = a + "# store " + std::to_string(i) + "\n";
        auto store = TrustStore::holding(bytes, TrustStore::Form::copy);
        ASSERT_FALSE(store->path().empty());
        EXPECT_TRUE(paths.insert(store->path()).second) << store->path() << " named an earlier copy";
        descriptors.insert(store->path().substr(store->path().rfind('/') + 1));
        EXPECT_EQ(sdk::platform::readRegularFile(store->path(), 1u << 20).bytes, bytes) << store->path();
    }
    EXPECT_LT(descriptors.size(), paths.size()) << "no descriptor number was reused: the case is not shown";
}

TEST(TrustStore, EveryDescriptorAndCountSpellADistinctPath) {
    std::set<std::string> paths;
    std::size_t made = 0;
    for (const int fd : {3, 10, 31}) {
        for (std::uint64_t nth = 0; nth < 2000; ++nth) {
            paths.insert(TrustStore::copyPath(fd, nth));
            ++made;
        }
    }
    for (const std::uint64_t nth : {std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        const std::string path = TrustStore::copyPath(10, nth);
        EXPECT_LT(path.size(), 160u);
        paths.insert(path);
        ++made;
    }
    EXPECT_EQ(paths.size(), made);
    EXPECT_EQ(TrustStore::copyPath(7, 0), "/proc/self/fd/7");
    EXPECT_EQ(TrustStore::copyPath(7, 2), "/proc/self/fd/.//7");
}

// ----- The trust store's anchors ---------------------------------------------------------------------

// The system bundle (when the machine has one) and the test CA: the store a player's machine gives.
std::string bundleWithTestCa() {
    return pem("/etc/ssl/certs/ca-certificates.crt") + "\n# the test CA\n" + pem(orlix::test::testPki().trustedCaFile);
}

// Verifies the certificate in file (and what else the file holds, as its chain) with the anchors, as
// a connection's TLS context does: the X509 error, X509_V_OK when it verified.
int verifiedWith(const TrustAnchors& anchors, const std::string& file) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    anchors.install(context);
    BIO* in = BIO_new_file(file.c_str(), "r");
    X509* leaf = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    STACK_OF(X509)* chain = sk_X509_new_null();
    while (X509* more = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) sk_X509_push(chain, more);
    ERR_clear_error();
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(context), leaf, chain);
    const int ok = X509_verify_cert(check);
    const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(check);
    X509_STORE_CTX_free(check);
    sk_X509_pop_free(chain, X509_free);
    X509_free(leaf);
    BIO_free(in);
    SSL_CTX_free(context);
    return error;
}

// Of the whole store, verification parses the issuers it needs and no more; what the store does not
// trust fails as it would with the store parsed whole.
TEST(TrustAnchors, VerificationParsesOnlyTheIssuersItNeeds) {
    const auto& pki = orlix::test::testPki();
    const auto anchors = TrustAnchors::of(bundleWithTestCa());
    ASSERT_TRUE(anchors);
    EXPECT_GE(anchors->certificates(), 1u);
    EXPECT_EQ(anchors->parsed(), 0u) << "certificates parsed before any verification";

    EXPECT_EQ(verifiedWith(*anchors, pki.server.certFile), X509_V_OK);
    EXPECT_EQ(anchors->parsed(), 1u) << "of " << anchors->certificates();
    EXPECT_EQ(verifiedWith(*anchors, pki.server.certFile), X509_V_OK);
    EXPECT_EQ(anchors->parsed(), 1u) << "parsed again";

    EXPECT_EQ(verifiedWith(*anchors, pki.untrustedServer.certFile), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    // The untrusted CA sent along with its certificate is not trusted either.
    EXPECT_EQ(verifiedWith(*anchors, pki.untrustedChainServer.certFile), X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
    EXPECT_LE(anchors->parsed(), 2u) << "of " << anchors->certificates();

    // A store without the test CA does not trust the platform.
    const auto without = TrustAnchors::of(pem("/etc/ssl/certs/ca-certificates.crt"));
    if (without) {
        EXPECT_EQ(verifiedWith(*without, pki.server.certFile), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    }
}

// A store that holds anything but certificates whose subject can be read is left to curl, which
// reads it as it always did.
TEST(TrustAnchors, AStoreOfAnythingElseIsLeftToCurl) {
    const std::string ca = pem(orlix::test::testPki().trustedCaFile);
    struct Case {
        const char* what;
        std::string store;
        bool anchors;
    };
    const Case cases[] = {
        {"a certificate", ca, true},
        {"text around the certificates", "# Orlix\nroots\n" + ca + "trailing words\n" + ca, true},
        {"no certificate", "# nothing here\n", false},
        {"a revocation list", ca + "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n", false},
        {"a certificate with trust settings", "-----BEGIN TRUSTED CERTIFICATE-----\nMAA=\n-----END TRUSTED CERTIFICATE-----\n" + ca,
         false},
        {"a certificate that is not one", ca + "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n", false},
        {"a block cut short", ca + "-----BEGIN CERTIFICATE-----\nMIIB\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrustAnchors::of(c.store) != nullptr, c.anchors) << c.what;
    }
}

// Anchored stores are one per content too, each with a tag of its own for curl to tell their
// connections apart.
TEST(TrustStore, AnchoredStoresAreOnePerContentEachWithItsOwnTag) {
    const std::string a = pem(orlix::test::testPki().trustedCaFile);
    auto first = TrustStore::holding(a, TrustStore::Form::anchors);
    auto again = TrustStore::holding(a, TrustStore::Form::anchors);
    auto other = TrustStore::holding(a + "# another\n", TrustStore::Form::anchors);
    ASSERT_TRUE(first->anchors());
    EXPECT_EQ(first, again);
    EXPECT_NE(first->tag(), other->tag());
    EXPECT_TRUE(first->path().empty()) << "an anchored store holds a copy as well";
    const std::string tag = first->tag();
    first.reset();
    again.reset();
    auto anew = TrustStore::holding(a, TrustStore::Form::anchors);
    EXPECT_NE(anew->tag(), tag) << "a store made anew has the tag of the one before";
}

// ----- One reader of trust stores --------------------------------------------------------------------

// A read that stalls (a store on a network drive that stopped answering) until released.
struct StalledRead {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool released = false;
    static inline std::atomic<int> reads{0};
    static inline std::atomic<int> reading{0};
    static inline std::atomic<int> mostAtOnce{0};

    static NetworkSettings::Loaded read(const NetworkEnvironment& env) {
        const int now = ++reading;
        int most = mostAtOnce.load();
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
        }
        ++reads;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [] { return released; });
        }
        --reading;
        NetworkSettings::Loaded loaded;
        auto settings = std::make_shared<NetworkSettings>();
        settings->storeName = env.certFile;
        loaded.settings = std::move(settings);
        return loaded;
    }
    static void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

struct Answers {
    std::mutex mutex;
    std::vector<NetworkSettings::Loaded> loaded;
    Count signal;
    SettingsReader::Done done() {
        return [this](NetworkSettings::Loaded l) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                loaded.push_back(std::move(l));
            }
            signal.raise();
        };
    }
    NetworkSettings::Loaded at(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return loaded.at(i);
    }
};

NetworkEnvironment storeAt(const std::string& path) {
    NetworkEnvironment env;
    env.certFile = path;
    return env;
}

// Initialisations retried while a read is stalled: they wait behind it, each until its own deadline,
// on the one reading thread; one asking for the store being read is answered by that read.
TEST(SettingsReader, OneReadAtATimeTheOthersWaitBehindIt) {
    // Never destroyed: its thread may still be ending when the test returns.
    static auto* const reader = new SettingsReader(&StalledRead::read);
    Answers stalled, same, other;
    const auto far = Clock::now() + 60s;
    ASSERT_TRUE(reader->read(storeAt("/net/drive/ca.pem"), far, stalled.done()));
    ASSERT_TRUE(waitUntil([] { return StalledRead::reads.load() == 1; }));
    ASSERT_TRUE(reader->read(storeAt("/net/drive/ca.pem"), far, same.done()));
    const auto soon = Clock::now() + 100ms;
    ASSERT_TRUE(reader->read(storeAt("/other/ca.pem"), soon, other.done()));
    EXPECT_EQ(reader->threadsStarted(), 1u) << "a read waiting behind a stalled one started a thread";

    // The other store's wait ends at its deadline, with no read made for it.
    std::this_thread::sleep_until(soon + 10ms);
    StalledRead::release();
    ASSERT_TRUE(stalled.signal.waitFor(1));
    ASSERT_TRUE(same.signal.waitFor(1));
    ASSERT_TRUE(other.signal.waitFor(1));
    EXPECT_TRUE(stalled.at(0).settings);
    EXPECT_EQ(same.at(0).settings, stalled.at(0).settings) << "the same store was read twice";
    EXPECT_FALSE(other.at(0).settings);
    EXPECT_EQ(other.at(0).failure, "the trust store /other/ca.pem could not be read in time");
    EXPECT_EQ(StalledRead::reads.load(), 1);
    EXPECT_EQ(StalledRead::mostAtOnce.load(), 1);
    EXPECT_EQ(reader->threadsStarted(), 1u);
}

// ----- Name lookups ----------------------------------------------------------------------------------

struct Resolver {
    static inline std::atomic<int> calls{0};
    static void unknown(const std::string& name, HostLookups::Ended& ended) {
        ++calls;
        ended.failure = "Could not resolve host: " + name + " (the name is not known)";
    }
    static void throwing(const std::string&, HostLookups::Ended&) {
        ++calls;
        throw std::bad_alloc();
    }
};

// The transport's lookups of one resolver, as the transport thread sees them.
struct Lookups {
    explicit Lookups(HostLookups::Resolve resolve) : lookups([this] { woken.raise(); }, resolve) {
        Resolver::calls = 0;
    }
    // The lookups that ended, once the next one has.
    std::list<HostLookups::Ended> nextEnded() {
        EXPECT_TRUE(woken.waitFor(++seen)) << "the lookup never ended";
        return lookups.takeEnded();
    }

    Count woken;
    int seen = 0;
    HostLookups lookups;
};

// A name that does not exist: its failure answers for it a while, the name server not asked again,
// and then it is looked up anew.
TEST(HostLookups, AFailureAnswersForItsNameAWhile) {
    Lookups l(&Resolver::unknown);
    const std::string name = "nowhere.orlix.test";

    const HostLookups::Known first = l.lookups.find(name, Clock::now());
    EXPECT_FALSE(first.addresses);
    EXPECT_FALSE(first.failure) << "a failure before any lookup";
    const auto ended = l.nextEnded();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_FALSE(ended.front().addresses);
    EXPECT_EQ(ended.front().failure, "Could not resolve host: nowhere.orlix.test (the name is not known)");

    const auto failedAt = Clock::now();
    for (const auto later : {0s, 1s, 4s}) {
        const HostLookups::Known held = l.lookups.find(name, failedAt + later);
        ASSERT_TRUE(held.failure);
        EXPECT_EQ(*held.failure, ended.front().failure);
    }
    EXPECT_EQ(Resolver::calls.load(), 1) << "the name server was asked again within the hold";

    const HostLookups::Known after = l.lookups.find(name, Clock::now() + HostLookups::kFailureHeld + 1s);
    EXPECT_FALSE(after.failure);
    EXPECT_FALSE(after.addresses);
    EXPECT_EQ(l.nextEnded().size(), 1u);
    EXPECT_EQ(Resolver::calls.load(), 2);
}

// A lookup that throws ends as a failure: its name is not left as if a lookup still ran.
TEST(HostLookups, ALookupThatThrowsLetsItsNameBeLookedUpAgain) {
    Lookups l(&Resolver::throwing);
    const std::string name = "api.orlix.test";

    EXPECT_FALSE(l.lookups.find(name, Clock::now()).failure);
    const auto ended = l.nextEnded();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_FALSE(ended.front().addresses);
    EXPECT_EQ(ended.front().failure, "Could not resolve host: api.orlix.test (the lookup failed)");
    const HostLookups::Known held = l.lookups.find(name, Clock::now());
    ASSERT_TRUE(held.failure);

    l.lookups.find(name, Clock::now() + HostLookups::kFailureHeld + 1s);
    EXPECT_EQ(l.nextEnded().size(), 1u);
    EXPECT_EQ(Resolver::calls.load(), 2);
}

// ----- The trust store on the wire -------------------------------------------------------------------

sdk::RequestOptions get() {
    sdk::RequestOptions options;
    options.headers = {{"Accept", "application/json"}};
    return options;
}

// What a request to the platform ends in: its status, or its failure's text.
std::string outcomeOf(const std::string& url) {
    sdk::Restful restful;
    std::string outcome = "no answer";
    restful.RequestSync(url, get(), [&](const sdk::HttpResponse& r, std::exception_ptr failure) {
        outcome = std::to_string(r.status);
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                outcome = e.what();
            }
        }
    });
    return outcome;
}

std::string writeStore(const std::string& name, const std::string& content) {
    const std::string path = orlix::test::testPki().directory + "/" + name;
    orlix::test::writeFile(path, content);
    return path;
}

// Settings of the trust store in file, in form, as an initialisation installs them.
std::shared_ptr<const NetworkSettings> use(const std::string& file, TrustStore::Form form) {
    const NetworkSettings::Loaded loaded = NetworkSettings::load(storeAt(file), form);
    EXPECT_TRUE(loaded.settings) << loaded.failure;
    if (loaded.settings) sdk::transport::Engine::instance().useSettings(loaded.settings);
    return loaded.settings;
}

// A store that trusts the platform, then two that do not, in each form. The first one goes once the
// second is in use, and the third is made after: curl must verify with the third, not take what it
// keeps from the first (its parsed store, its connections and TLS sessions), which the third's
// copy, on the first one's descriptor number, must not be taken for.
TEST(TrustStoreOnTheWire, AStoreMadeAfterAnotherWentIsNeverTakenForIt) {
    const auto& pki = orlix::test::testPki();
    auto platform = orlix::test::startPlatform();
    platform->setFallback([](const sim::RecordedRequest&) { return sim::Reply::json(200, "{}"); });
    const std::string url = platform->httpsUrl("127.0.0.1") + "/config";
    // The three begin alike: what curl is given of an anchored store must still tell them apart.
    const std::string untrusted = pem(pki.untrustedServer.certFile);
    for (const auto form : {TrustStore::Form::anchors, TrustStore::Form::copy}) {
        SCOPED_TRACE(form == TrustStore::Form::anchors ? "anchors" : "a copy");
        const std::string tag = form == TrustStore::Form::anchors ? "anchors" : "copy";
        const std::string firstStore = writeStore(tag + "-first.pem", untrusted + pem(pki.trustedCaFile));
        const std::string secondStore = writeStore(tag + "-second.pem", untrusted + "# second\n");
        const std::string thirdStore = writeStore(tag + "-third.pem", untrusted + "# third\n");

        std::weak_ptr<const TrustStore> first = use(firstStore, form)->store;
        ASSERT_EQ(outcomeOf(url), "200");
        if (form == TrustStore::Form::anchors) {
            auto store = first.lock();
            ASSERT_TRUE(store && store->anchors()) << "the anchors could not be made";
            EXPECT_EQ(store->anchors()->parsed(), 1u) << "curl did not verify with the anchors";
        }
        use(secondStore, form);
        // The transport takes the second store at its next round, and lets the first one go.
        ASSERT_TRUE(waitUntil([&] { return first.expired(); })) << "the first store is still held";
        use(thirdStore, form);
        const std::string third = outcomeOf(url);
        EXPECT_NE(third.find("SSL"), std::string::npos) << "a store that does not trust the platform got: " << third;
    }
    use(pki.trustedCaFile, TrustStore::Form::anchors);
    EXPECT_EQ(outcomeOf(url), "200");
}

}  // namespace
