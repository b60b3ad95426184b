// The core holder under concurrent use: the game's thread replaces the core while another thread
// (the initialisation thread in the library) is calling it. Also built under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/CoreHolder.h"
#include "sdk/core/InitState.h"
#include "sdk/core/NullCore.h"
#include "sdk/core/OrlixException.h"

namespace {

std::atomic<int> liveCores{0};

// A core whose state is used throughout a call: a core destroyed while a call is running shows up as
// a use after free (ASan) or a race (TSan), and as a broken checksum here.
class CountingCore : public sdk::ICore {
  public:
    explicit CountingCore(int id) : id_(id), cells_(64, id) { ++liveCores; }
    ~CountingCore() override {
        EXPECT_EQ(inCall_.load(), 0) << "core " << id_ << " destroyed during a call";
        cells_.assign(cells_.size(), -1);
        --liveCores;
    }
    bool IsNull() override { return false; }
    int GetStat(const std::string&) override {
        ++inCall_;
        int sum = 0;
        for (int cell : cells_) sum += cell;
        std::this_thread::yield();
        for (int cell : cells_) sum -= cell;
        --inCall_;
        return sum == 0 && cells_.front() == id_ ? 0 : -1;
    }

  private:
    int id_;
    std::vector<int> cells_;
    std::atomic<int> inCall_{0};
};

class CoreHolder : public ::testing::Test {
  protected:
    void TearDown() override { sdk::coreHolder().install(std::make_shared<sdk::NullCore>()); }
};

TEST_F(CoreHolder, ReplacingWhileOtherThreadsCallNeverDestroysACoreInUse) {
    constexpr int kReaders = 4;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> calls{0};
    std::atomic<int> failures{0};
    std::atomic<int> notInitialised{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                try {
                    std::shared_ptr<sdk::ICore> core = sdk::getCore();
                    if (core->GetStat("s") != 0) ++failures;
                    ++calls;
                } catch (const sdk::OrlixException& e) {
                    if (e.code() != 100) ++failures;
                    ++notInitialised;
                }
            }
        });
    }

    // The game's thread: OrlixPC_Init installs a core, OrlixPC_UnInit puts a null object back.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int id = 1;
    while (std::chrono::steady_clock::now() < until || calls.load() < 1000) {
        sdk::coreHolder().install(std::make_shared<CountingCore>(id++));
        if (id % 3 == 0) sdk::coreHolder().install(std::make_shared<sdk::NullCore>());
    }
    stop = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(calls.load(), 0);
    // Every replaced core was destroyed once its last user let go; only the installed one lives.
    const int installed = sdk::coreHolder().get()->IsNull() ? 0 : 1;
    EXPECT_EQ(liveCores.load(), installed);
    sdk::coreHolder().install(nullptr);
    EXPECT_EQ(liveCores.load(), 0);
}

TEST_F(CoreHolder, AReplacedCoreLivesOnWhileACallerHoldsIt) {
    sdk::coreHolder().install(std::make_shared<CountingCore>(7));
    std::shared_ptr<sdk::ICore> held = sdk::getCore();
    sdk::coreHolder().install(std::make_shared<sdk::NullCore>());  // OrlixPC_UnInit on another thread
    EXPECT_EQ(liveCores.load(), 1);
    EXPECT_EQ(held->GetStat("s"), 0);
    held.reset();
    EXPECT_EQ(liveCores.load(), 0);
}

// A core whose destructor reaches the holder, as a core's teardown may (logging, remote events).
class CoreThatReadsTheHolderWhenDestroyed : public sdk::ICore {
  public:
    explicit CoreThatReadsTheHolderWhenDestroyed(std::atomic<bool>& sawNull) : sawNull_(sawNull) {}
    ~CoreThatReadsTheHolderWhenDestroyed() override { sawNull_ = sdk::coreHolder().get()->IsNull(); }
    bool IsNull() override { return false; }

  private:
    std::atomic<bool>& sawNull_;
};

TEST_F(CoreHolder, ReplacedCoreIsDestroyedOutsideTheHoldersLock) {
    std::atomic<bool> sawNull{false};
    sdk::coreHolder().install(std::make_shared<CoreThatReadsTheHolderWhenDestroyed>(sawNull));
    sdk::coreHolder().install(std::make_shared<sdk::NullCore>());  // would deadlock under the lock
    EXPECT_TRUE(sawNull.load());
}

TEST_F(CoreHolder, ExchangeHandsBackTheReplacedCore) {
    auto first = std::make_shared<CountingCore>(1);
    sdk::coreHolder().install(first);
    std::shared_ptr<sdk::ICore> old = sdk::coreHolder().exchange(std::make_shared<sdk::NullCore>());
    EXPECT_EQ(old, first);
    EXPECT_TRUE(sdk::coreHolder().get()->IsNull());
}

TEST(CoreInitState, SetInitStateAnswersThePreviousValue) {
    const std::int32_t saved = sdk::setInitState(0);
    struct Step {
        std::int32_t set;
        std::int32_t previous;
    };
    const Step steps[] = {{1, 0}, {3, 1}, {2, 3}, {0, 2}, {0, 0}};
    for (const Step& s : steps) {
        EXPECT_EQ(sdk::setInitState(s.set), s.previous) << "setting " << s.set;
        EXPECT_EQ(sdk::InitState.load(), s.set);
    }
    sdk::setInitState(saved);
}

TEST(CoreInitState, ConcurrentExchangesLoseNoValue) {
    // Each thread writes distinct values; every value written is answered as "previous" exactly
    // once (by a later exchange or as the final state), as an atomic exchange must.
    const std::int32_t saved = sdk::setInitState(-1);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::vector<std::vector<std::int32_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < kPerThread; ++i) seen[t].push_back(sdk::setInitState(t * kPerThread + i));
        });
    }
    for (auto& th : threads) th.join();

    std::vector<int> count(kThreads * kPerThread + 1, 0);  // index value + 1 (-1 is the start)
    for (const auto& values : seen)
        for (std::int32_t v : values) ++count.at(v + 1);
    ++count.at(sdk::InitState.load() + 1);
    for (std::size_t i = 0; i < count.size(); ++i) ASSERT_EQ(count[i], 1) << "value " << int(i) - 1;
    sdk::setInitState(saved);
}

TEST(CoreInitState, WrongInitCountIsACounterOfItsOwn) {
    sdk::wrongInitCount = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) ++sdk::wrongInitCount;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(sdk::wrongInitCount.load(), 4000);
    sdk::wrongInitCount = 0;
}

}  // namespace
