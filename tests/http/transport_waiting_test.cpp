// A request that ends while it waits (its deadline, its caller giving it up) leaves the list it waits
// in at once, however long what it waits for takes: the trust store's read on a drive that stalled,
// its host's lookup with a name server that never answers, the requests ahead of it in a full queue.
// Each scenario runs in a process of its own: the transport's settings and lookups are the process's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "sdk/http/CurlEngine.h"
#include "sdk/http/Restful.h"
#include "sdk/http/SyncCancel.h"
#include "support/PrivateHosts.h"
#include "support/ProcessCensus.h"
#include "support/ScenarioChild.h"
#include "support/SimPlatform.h"
#include "support/TransportCensus.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using Census = sdk::transport::Engine::Census;
using orlix::test::Count;
using orlix::test::waitUntil;

Census census() { return orlix::test::transportCensus(); }

std::string text(const Census& c) {
    return "live " + std::to_string(c.live) + ", waiting for settings " + std::to_string(c.forSettings) +
           ", for lookups " + std::to_string(c.forLookups) + ", in the queues " + std::to_string(c.waiting) +
           "; ended and still listed " + std::to_string(c.listedEnded);
}

sdk::RequestOptions inQueue(sdk::ServiceQueue queue) {
    sdk::RequestOptions options;
    options.queue = queue;
    return options;
}

// How the handlers of a kind of request heard of their ends. Shared with the handlers: a test that
// stops early leaves them something to count in.
struct Ends : std::enable_shared_from_this<Ends> {
    Count all;
    std::atomic<int> timedOut{0};
    std::atomic<int> cancelled{0};
    sdk::ResponseHandler handler() {
        return [self = shared_from_this()](const sdk::HttpResponse&, std::exception_ptr failure) {
            if (sdk::Restful::isTimeout(failure)) ++self->timedOut;
            if (sdk::Restful::isCancelled(failure)) ++self->cancelled;
            self->all.raise();
        };
    }
};

std::shared_ptr<Ends> newEnds() {
    return std::make_shared<Ends>();
}

// A synchronous request on a thread of its own, given up through its thread's SyncCancel.
class GivenUp {
  public:
    GivenUp(std::string url, sdk::ServiceQueue queue) {
        thread_ = std::thread([token = token_, ends = ends, url = std::move(url), queue] {
            sdk::SyncCancel::Scope scope(token);
            sdk::Restful().RequestSync(url, inQueue(queue), ends->handler());
        });
    }
    ~GivenUp() { giveUp(); }
    // Returns once its caller has heard of it and let it go.
    void giveUp() {
        token_->cancel();
        if (thread_.joinable()) thread_.join();
    }
    const std::shared_ptr<Ends> ends = newEnds();

  private:
    std::shared_ptr<sdk::SyncCancel> token_ = std::make_shared<sdk::SyncCancel>();
    std::thread thread_;
};

std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A drive that stopped answering: a FUSE file system whose server never answers, mounted in a private
// mount namespace of the process. Every look at a file on it (its status, an open) waits until the
// drive is released, then fails, as a network drive's do when it stalls and comes back. Needs root (or
// CAP_SYS_ADMIN) and /dev/fuse: construct it first thing in a scenario, while the process still has a
// single thread (a namespace change covers only the calling thread, and those it starts afterwards).
class StalledDrive {
  public:
    StalledDrive() { problem_ = setUp(); }
    ~StalledDrive() {
        release();
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        if (!folder_.empty()) ::rmdir(folder_.c_str());
    }
    StalledDrive(const StalledDrive&) = delete;
    StalledDrive& operator=(const StalledDrive&) = delete;

    // Why the drive could not be made (for a skip); empty when it was.
    const std::string& problem() const { return problem_; }
    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    // The drive's server goes: every look that waits on it, and every later one, fails.
    void release() {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
    }

  private:
    std::string setUp() {
        if (const std::size_t threads = orlix::test::threadCount(); threads != 1) {
            return "the process already runs " + std::to_string(threads) + " threads";
        }
        if (::unshare(CLONE_NEWNS) != 0) return failed("no private mount namespace (needs root): unshare");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return failed("cannot make the mounts private");
        }
        char folder[] = "/tmp/orlix-stalled-XXXXXX";
        if (!::mkdtemp(folder)) return failed("mkdtemp");
        folder_ = folder;
        fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return failed("no FUSE here: /dev/fuse");
        // The server never reads its requests, the first among them the kernel's greeting: every look
        // at the drive waits for an answer that does not come.
        const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=" +
                                    std::to_string(::geteuid()) + ",group_id=" + std::to_string(::getegid());
        if (::mount("orlix-stalled", folder_.c_str(), "fuse.orlix-stalled", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0) {
            return failed("cannot mount a FUSE file system");
        }
        mounted_ = true;
        return {};
    }

    std::string problem_;
    std::string folder_;
    int fd_ = -1;
    bool mounted_ = false;
};

// Remote events, fed as their queue has room (Restful::eventsNoted), each to a log host that is never
// reached while the trust store cannot be read.
struct Events {
    static inline std::atomic<std::size_t> backlog{0};
    static inline std::atomic<std::size_t> fed{0};
    static inline std::shared_ptr<Ends> ends;

    static std::size_t feed(std::size_t room) noexcept {
        std::size_t made = 0;
        for (std::size_t left = backlog.load(); made < room && left > 0;) {
            if (!backlog.compare_exchange_weak(left, left - 1)) continue;
            try {
                sdk::Restful().Request("http://127.0.0.1:9/std_orlix", inQueue(sdk::ServiceQueue::events),
                                       ends->handler());
                ++fed;
            } catch (...) {
            }
            ++made;
            left = backlog.load();
        }
        return made;
    }
};

// A game feeding remote events (three a frame) and asking a service now and then, while the trust
// store lies on a drive that stalled: every request waits for the store's read, and ends at its deadline
// (its last second, unsent) while the read goes on stalling. Each round of events that end that way
// leaves the list of those waiting for settings with the living alone. A minute of it shows nothing
// more than three rounds do (about 12 s): each round adds its events to the list, or none.
ORLIX_SCENARIO(TransportWaiting, RequestsThatEndWhileTheTrustStoreIsReadLeaveItsList) {
    StalledDrive drive;
    if (!drive.problem().empty()) GTEST_SKIP() << "no stalled drive here: " << drive.problem();
    // Read by the transport as it starts.
    ::setenv("SSL_CERT_FILE", drive.path("ca-bundle.pem").c_str(), 1);

    // A synchronous request given up while it waits for the read.
    {
        GivenUp request("http://127.0.0.1:9/stats", sdk::ServiceQueue::stats);
        ASSERT_TRUE(waitUntil([] { return census().forSettings == 1; })) << text(census());
        request.giveUp();
        EXPECT_EQ(request.ends->cancelled.load(), 1);
        const Census afterCancel = census();
        EXPECT_EQ(afterCancel.listedEnded, 0u) << "a request given up stays in the list: " << text(afterCancel);
        EXPECT_EQ(afterCancel.forSettings, 0u) << text(afterCancel);
    }

    auto events = newEnds();
    auto stats = newEnds();
    Events::ends = events;
    constexpr int kRounds = 3;
    const int kEventsPerRound = static_cast<int>(sdk::transport::QueueLimits{}.eventsFirst);
    std::size_t mostListed = 0;
    int frames = 0;
    int round = 0;
    const auto giveUpAt = std::chrono::steady_clock::now() + 120s;
    while (round < kRounds && std::chrono::steady_clock::now() < giveUpAt) {
        Events::backlog += 3;
        sdk::Restful::eventsNoted(&Events::feed);
        if (frames++ % 15 == 0) {
            sdk::Restful().Request("http://127.0.0.1:9/stats", inQueue(sdk::ServiceQueue::stats), stats->handler());
        }
        std::this_thread::sleep_for(16ms);
        if (events->all.value() < (round + 1) * kEventsPerRound) continue;
        ++round;
        const Census c = census();
        mostListed = std::max(mostListed, c.forSettings);
        EXPECT_EQ(c.listedEnded, 0u) << "after round " << round << " of events that ended waiting: " << text(c);
    }
    ASSERT_EQ(round, kRounds) << "the events never ended: " << text(census());
    EXPECT_GT(events->timedOut.load(), 0) << "no event ended at its deadline";
    std::printf("[ figures  ] %d frames; %d events and %d service requests ended waiting for the trust store; "
                "at most %zu requests in its list\n",
                frames, events->all.value(), stats->all.value(), mostListed);

    // The drive answers again (with a failure): whatever still waits ends, and nothing is left.
    Events::backlog = 0;
    drive.release();
    EXPECT_TRUE(waitUntil([] {
        const Census c = census();
        return c.live == 0 && c.forSettings == 0;
    })) << text(census());
    EXPECT_TRUE(waitUntil([&] { return events->all.value() == static_cast<int>(Events::fed.load()); }));
}

// A service that hangs fills its queue; a request waits behind another, and its caller gives it up:
// it leaves the queue at once, while the one ahead of it still waits.
ORLIX_SCENARIO(TransportWaiting, ARequestGivenUpBehindOthersInAFullQueueLeavesIt) {
    auto platform = orlix::test::startPlatform();
    auto hang = std::make_shared<sim::Hold>();
    platform->route("GET", "/hung", [hang](const sim::RecordedRequest&) {
        return sim::Reply::held(hang, sim::Reply::json(200, "{}"));
    });
    const std::string url = platform->httpUrl() + "/hung";
    const std::size_t bound = sdk::transport::QueueLimits{}.perQueue;
    auto inFlight = newEnds();
    sdk::Restful restful;
    for (std::size_t i = 0; i < bound; ++i) restful.Request(url, inQueue(sdk::ServiceQueue::stats), inFlight->handler());
    ASSERT_TRUE(hang->waitForHeld(bound, 30s));

    auto ahead = newEnds();
    restful.Request(url, inQueue(sdk::ServiceQueue::stats), ahead->handler());
    GivenUp behind(url, sdk::ServiceQueue::stats);
    ASSERT_TRUE(waitUntil([] { return census().waiting == 2; })) << text(census());
    behind.giveUp();
    EXPECT_EQ(behind.ends->cancelled.load(), 1);
    const Census c = census();
    EXPECT_EQ(c.listedEnded, 0u) << "a request given up stays in its queue: " << text(c);
    EXPECT_EQ(c.waiting, 1u) << text(c);
    EXPECT_EQ(ahead->all.value(), 0) << "the request ahead ended with it";

    hang->release();
    EXPECT_TRUE(ahead->all.waitFor(1));
    EXPECT_TRUE(inFlight->all.waitFor(static_cast<int>(bound)));
}

// A name server that never answers: a lookup takes 10 s. A request given up during it, and one that
// ends at its deadline (4 s) during it, leave the list of those waiting for it.
ORLIX_SCENARIO(TransportWaiting, RequestsThatEndDuringTheirHostsLookupLeaveItsList) {
    orlix::test::DeadNameServer names;
    if (!names.problem().empty()) GTEST_SKIP() << "no private name server here: " << names.problem();
    const std::string url = "http://platform.orlix.test:9/stats";

    auto expires = newEnds();
    sdk::Restful().Request(url, inQueue(sdk::ServiceQueue::stats), expires->handler());
    GivenUp givenUp(url, sdk::ServiceQueue::stats);
    ASSERT_TRUE(waitUntil([] { return census().forLookups == 2; })) << text(census());
    givenUp.giveUp();
    EXPECT_EQ(givenUp.ends->cancelled.load(), 1);
    const Census afterCancel = census();
    EXPECT_EQ(afterCancel.listedEnded, 0u) << "a request given up stays in the list: " << text(afterCancel);
    EXPECT_EQ(afterCancel.forLookups, 1u) << text(afterCancel);

    ASSERT_TRUE(expires->all.waitFor(1));
    EXPECT_EQ(expires->timedOut.load(), 1);
    const Census afterDeadline = census();
    EXPECT_EQ(afterDeadline.listedEnded, 0u) << "a request that timed out stays in the list: " << text(afterDeadline);
    EXPECT_EQ(afterDeadline.forLookups, 0u) << text(afterDeadline);
}

}  // namespace
