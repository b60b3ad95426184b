// A burst far beyond the requests a queue lets out, to a service that never answers: every request is
// answered once, as a time-out, from its last second on (the ones that waited at its start, the ones
// sent at the deadline) and never held past its deadline, and the memory the burst took goes back once
// it is over. It measures when the answers come, so it runs alone: with other suites beside it, an
// instrumented build's handlers fall behind theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/http/Restful.h"
#include "support/Endpoints.h"
#include "support/ProcessCensus.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TransportBurst, EveryRequestOfABurstTimesOutOnceNearItsDeadline) {
    // Far more requests than any bound on connections lets out at once, to a service that accepts and
    // never answers: every request is answered once, as a time-out, close to 5 s after its call.
    constexpr std::size_t kRequests = 20000;
    struct Slot {
        Clock::time_point called;
        Clock::time_point answered;
        std::atomic<int> calls{0};
        bool timeout = false;
        int status = -1;
    };
    struct Burst {
        std::unique_ptr<Slot[]> slots{new Slot[kRequests]};
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t answered = 0;
    };
    auto burst = std::make_shared<Burst>();
    orlix::test::SilentEndpoint silent;
    // Read in the plain build only, as is peak below.
    [[maybe_unused]] const std::size_t before = orlix::test::residentBytes();
    const std::string url = silent.url() + "/never";
    sdk::Restful restful;
    for (std::size_t i = 0; i < kRequests; ++i) {
        burst->slots[i].called = Clock::now();
        restful.Request(url, {}, [burst, i](const sdk::HttpResponse& r, std::exception_ptr e) {
            const auto now = Clock::now();
            Slot& slot = burst->slots[i];
            if (slot.calls.fetch_add(1) != 0) return;
            slot.answered = now;
            slot.timeout = sdk::Restful::isTimeout(e);
            slot.status = r.status;
            std::lock_guard<std::mutex> lock(burst->mutex);
            ++burst->answered;
            burst->changed.notify_all();
        });
    }
    [[maybe_unused]] const std::size_t peak = orlix::test::residentBytes();
    {
        std::unique_lock<std::mutex> lock(burst->mutex);
        ASSERT_TRUE(burst->changed.wait_for(lock, 120s, [&] { return burst->answered == kRequests; }))
            << burst->answered << " of " << kRequests << " answered";
    }
    // A request held past its call's deadline would end 5 s after it was sent: when the first places
    // free, 10 s after the burst began. The last answer comes 5.0 s after its call here, 6.6 s in the
    // thread sanitizer's build with every processor busy.
    constexpr auto kLateAfter = 9s;
    std::size_t twice = 0, notTimeout = 0, early = 0, late = 0;
    std::vector<std::chrono::milliseconds> took(kRequests);
    for (std::size_t i = 0; i < kRequests; ++i) {
        const Slot& slot = burst->slots[i];
        twice += slot.calls.load() > 1 ? 1 : 0;
        notTimeout += slot.timeout && slot.status == 0 ? 0 : 1;
        took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(slot.answered - slot.called);
        // Not before the last second of the deadline, 5 s after the call.
        early += took[i] < 4s ? 1 : 0;
        late += took[i] > kLateAfter ? 1 : 0;
    }
    std::sort(took.begin(), took.end());
    std::ostringstream spread;
    spread << "from call to answer: earliest " << took.front().count() << " ms, median "
           << took[kRequests / 2].count() << " ms, 90th percentile " << took[kRequests * 9 / 10].count()
           << " ms, latest " << took.back().count() << " ms";
    std::printf("[ figures  ] %s\n", spread.str().c_str());
    EXPECT_EQ(twice, 0u) << "requests answered more than once";
    EXPECT_EQ(notTimeout, 0u) << "requests answered otherwise than as a time-out";
    EXPECT_EQ(early, 0u) << "answered more than 1 s before the deadline; " << spread.str();
    EXPECT_EQ(late, 0u) << "answered too long after the deadline; " << spread.str();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The transport gives the burst's memory back once it has ended; the deadline only guards a hang.
    // What stays is the transport's own: the easy handles it keeps for reuse (72 at most, each with
    // its buffers) and the handler threads' caches.
    const auto deadline = Clock::now() + 30s;
    constexpr std::size_t kNear = 12u << 20;
    std::size_t after = orlix::test::residentBytes();
    while (after > before + kNear && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        after = orlix::test::residentBytes();
    }
    EXPECT_LE(after, before + kNear) << "bytes resident before the burst: " << before << ", after: " << after;
    std::printf("[ figures  ] resident before the burst %zu KiB, with it queued %zu KiB, after %zu KiB\n",
                before >> 10, peak >> 10, after >> 10);
#endif
}

}  // namespace
