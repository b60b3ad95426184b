#include "sdk/base/InlineJob.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "sdk/base/SharedText.h"

namespace {

using Job = sdk::InlineJob<64>;

// Counts the live copies of a callable, whatever moves it through.
struct Live {
    explicit Live(int* count) : count(count) { ++*count; }
    Live(const Live& other) : count(other.count) { ++*count; }
    Live(Live&& other) noexcept : count(other.count) { ++*count; }
    ~Live() { --*count; }
    int* count;
};

template <std::size_t Padding>
struct Callable {
    Live live;
    int* runs;
    std::array<char, Padding> padding{};
    void operator()() { ++*runs; }
};

// A small callable lives in the job, a large one on the heap; either runs where the job is moved to,
// and exactly one copy of it lives until the job goes.
TEST(InlineJob, RunsAfterMovesAndFreesItsCallableOnce) {
    static_assert(Job::fitsInside<Callable<8>>());
    static_assert(!Job::fitsInside<Callable<256>>());
    const auto check = [](auto callable, int& live, int& runs) {
        {
            Job job(std::move(callable));
            EXPECT_EQ(live, 2);  // the job's and the moved-from argument's
            Job moved(std::move(job));
            EXPECT_FALSE(job);
            Job assigned;
            assigned = std::move(moved);
            ASSERT_TRUE(assigned);
            assigned();
            assigned();
            EXPECT_EQ(runs, 2);
        }
    };
    int live = 0, runs = 0;
    check(Callable<8>{Live(&live), &runs}, live, runs);
    EXPECT_EQ(live, 0);
    runs = 0;
    check(Callable<256>{Live(&live), &runs}, live, runs);
    EXPECT_EQ(live, 0);
}

TEST(InlineJob, AssigningOverAJobOrNullFreesWhatItHeld) {
    int first = 0, second = 0, runs = 0;
    Job job = Callable<8>{Live(&first), &runs};
    job = Callable<256>{Live(&second), &runs};
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    job = nullptr;
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(job);
}

// A job may move out what it holds (a mutable lambda), as a job that posts its event does.
TEST(InlineJob, AMutableCallableMayMoveOutWhatItHolds) {
    std::string taken;
    const Job job = [text = std::string(40, 'x'), &taken]() mutable { taken = std::move(text); };
    job();
    EXPECT_EQ(taken, std::string(40, 'x'));
}

TEST(SharedText, CopiesShareOneTextAndAnEmptyOneReadsEmpty) {
    const sdk::SharedText host(std::string("https://api.example.test"));
    const sdk::SharedText copy = host;  // NOLINT: the copy is the point
    EXPECT_EQ(&copy.str(), &host.str());
    const std::string& asText = copy;
    EXPECT_EQ(asText, "https://api.example.test");
    const sdk::SharedText none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.str(), "");
    EXPECT_EQ(sdk::SharedText(static_cast<const char*>(nullptr)).str(), "");
}

}  // namespace
