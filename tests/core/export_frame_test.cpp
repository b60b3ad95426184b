// The shared export frame on its own: the order of its steps, the events it sends and the three ways
// an exception leaves it, with a recording remote logger and a stand-in core.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/CoreHolder.h"
#include "sdk/events/EventBacklog.h"
#include "sdk/core/ExportFrame.h"
#include "sdk/core/InitState.h"
#include "sdk/core/OrlixException.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/http/Restful.h"

namespace {

namespace ex = sdk::exports;

// One event as the logger received it. The type is the export's prefix joined to the step, so
// "pcsdk.getstat." and "try" give "pcsdk.getstat.try".
struct Event {
    std::string type;
    std::map<std::string, std::string> params;
};

// The list is filled on the transport's thread and read on the test's thread, so both sides take
// the mutex before touching it.
class RecordingLog : public sdk::RemoteLogService {
public:
    bool SendLog(std::string type, const std::map<std::string, std::string>& params) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({type, params});
        return true;
    }
    // Events reach the logger on the transport's thread, from the backlog of remote events: once the
    // backlog is empty, a job handed over afterwards runs after the last of them was given to the logger.
    std::vector<Event> take() {
        // The deadline bounds the polling below: after 30 seconds the loop stops, whether or not
        // the backlog is empty.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sdk::EventBacklog::size() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::promise<void> done;
        std::future<void> ran = done.get_future();
        // The job holds a reference to the local promise, so this function must not return before
        // the job has run; the wait on the future ensures that.
        sdk::Restful::runInOrder([&done] { done.set_value(); });
        ran.wait();
        // The lock is taken after the wait, not before. SendLog needs the same mutex on the
        // transport's thread, so holding it while waiting would block the very events being waited
        // for.
        std::lock_guard<std::mutex> lock(mutex);
        // The list is left empty, so the next take() returns just the events of calls made after
        // this one.
        return std::exchange(events, {});
    }
    std::mutex mutex;
    std::vector<Event> events;
};

// Answering false here is what makes the holder's core count as usable. The tests pass their core
// step as a lambda, so no other operation has to be overridden.
class LiveCore : public sdk::ICore {
public:
    bool IsNull() override { return false; }
};

// Starts each test from the state in which an export succeeds: a recording logger, a core that is
// not null and init state 3. A test then changes the one condition it is about.
class ExportFrame : public ::testing::Test {
protected:
    void SetUp() override {
        sdk::Provider<sdk::RemoteLogService>::set(log);
        sdk::coreHolder().install(std::make_shared<LiveCore>());
        sdk::setInitState(3);
    }
    void TearDown() override {
        // The holder, the init state and the provider are shared by the whole process, so all
        // three are put back; otherwise the next test would start with this one's core and logger.
        sdk::coreHolder().install(nullptr);
        sdk::setInitState(0);
        sdk::Provider<sdk::RemoteLogService>::set(nullptr);
    }

    // This drains the log as well as reading it, so calling it also serves to throw away events
    // that are of no interest.
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto& e : log->take()) out.push_back(e.type);
        return out;
    }

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    const ex::ServiceExport info{"OrlixPC_GetStat", "pcsdk.getstat."};
};

TEST_F(ExportFrame, AnswersAndEventsOfTheOrdinaryPaths) {
    // The check and core fields are what the two lambdas return, where 0 means go on. The answer
    // and events fields are what the frame must make of them.
    struct Row {
        const char* name;
        int state;
        int check;
        int core;
        int answer;
        std::vector<std::string> events;
    };
    // The third row fixes the order of the steps: with state 0 and a check result of 250 the
    // answer is 250, not 100, so arguments are checked before the state. The last two rows stop
    // before the core step and send the try event alone, while a refusal by the core, 253, adds a
    // fail event.
    const std::vector<Row> rows = {
        {"success", 3, 0, 0, 0, {"pcsdk.getstat.try", "pcsdk.getstat.success"}},
        {"core refuses", 3, 0, 253, 253, {"pcsdk.getstat.try", "pcsdk.getstat.fail"}},
        {"bad argument before the state", 0, 250, 0, 250, {"pcsdk.getstat.try"}},
        {"not initialised", 1, 0, 0, 100, {"pcsdk.getstat.try"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sdk::setInitState(row.state);
        bool called = false;
        const int answer = ex::serviceExport(info, [&] { return row.check; },
                                             [&](sdk::ICore&) {
                                                 called = true;
                                                 return row.core;
                                             });
        EXPECT_EQ(answer, row.answer);
        // The core step may run only when both earlier steps let the call through, which of these
        // rows the first two do.
        EXPECT_EQ(called, row.state == 3 && row.check == 0);
        EXPECT_EQ(types(), row.events);
    }
}

// The three throws differ in what the fail event can tell: a code with its details, the text of a
// standard exception, or nothing. The first keeps its own code as the answer and the other two
// become 900.
TEST_F(ExportFrame, TheThreeExceptionPaths) {
    EXPECT_EQ(ex::serviceExport(info, ex::noCheck, [](sdk::ICore&) -> int { throw sdk::OrlixException(253); }), 253);
    auto events = log->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, "pcsdk.getstat.fail");
    // Whole maps are compared, so an added, missing or renamed parameter fails the test too. The
    // external error is present even though it is empty.
    EXPECT_EQ(events[1].params, (std::map<std::string, std::string>{{"error_type", "253"},
                                                                     {"error_func", "OrlixPC_GetStat"},
                                                                     {"error_msg", "orlixexception"},
                                                                     {"error_external", ""}}));

    EXPECT_EQ(ex::serviceExport(info, ex::noCheck, [](sdk::ICore&) -> int { throw std::out_of_range("too big"); }), 900);
    events = log->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].params, (std::map<std::string, std::string>{{"what", "too big"}}));

    // An int carries neither a code nor a text, so the event goes out with no parameters at all.
    EXPECT_EQ(ex::serviceExport(info, ex::noCheck, [](sdk::ICore&) -> int { throw 7; }), 900);
    events = log->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, "pcsdk.getstat.fail");
    EXPECT_TRUE(events[1].params.empty());
}

// State 3 passes the state check, but the holder has only its null object to offer. The answer is
// 100, as for a call made too early, yet here a fail event follows the try event because the error
// arises after the state check.
TEST_F(ExportFrame, StateThreeWithoutACoreAnswersThroughTheResultCodePath) {
    sdk::coreHolder().install(nullptr);
    EXPECT_EQ(ex::serviceExport(info, ex::noCheck, [](sdk::ICore&) { return 0; }), 100);
    const auto events = log->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].params.at("error_type"), "100");
}

// The optional fourth argument is handed the core and returns the parameters that go out with the
// success event.
TEST_F(ExportFrame, SuccessStepGivesTheSuccessEventItsParameters) {
    const int answer = ex::serviceExport(info, ex::noCheck, [](sdk::ICore&) { return 0; },
                                         [](sdk::ICore&) { return ex::EventParams{{"world_id", "w1"}}; });
    EXPECT_EQ(answer, 0);
    const auto events = log->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].params.at("world_id"), "w1");
}

// The thrown int matches neither typed handler and reaches the last one, which throws in turn. The
// first argument, -1, is then the answer; the typed handlers would have given 0, so the result
// shows which path was taken.
TEST_F(ExportFrame, NothingLeavesEvenWhenAHandlerThrows) {
    const int answer = ex::guarded<int>(
        -1, []() -> int { throw 1; }, [](std::int32_t) { return 0; }, [](const std::exception&) { return 0; },
        []() -> int { throw std::runtime_error("handler"); });
    EXPECT_EQ(answer, -1);
}

// Work tied to a core runs only while that same core is the one installed. Of the four attempts,
// the one before retire() and the one for the second core count, which makes two writes.
TEST(CoreHolderSession, RetiredOrReplacedCoreNoLongerWrites) {
    auto first = std::make_shared<LiveCore>();
    sdk::coreHolder().install(first);
    int writes = 0;
    EXPECT_TRUE(sdk::coreHolder().runIfCurrent(first.get(), [&] { ++writes; }));
    // Retiring is enough to stop the writes, even though no other core has been installed yet.
    sdk::coreHolder().retire(first.get());
    EXPECT_FALSE(sdk::coreHolder().runIfCurrent(first.get(), [&] { ++writes; }));
    auto second = std::make_shared<LiveCore>();
    sdk::coreHolder().install(second);
    EXPECT_FALSE(sdk::coreHolder().runIfCurrent(first.get(), [&] { ++writes; }));
    EXPECT_TRUE(sdk::coreHolder().runIfCurrent(second.get(), [&] { ++writes; }));
    EXPECT_EQ(writes, 2);
    // This test does not use the fixture, so it has to clear the shared holder itself.
    sdk::coreHolder().install(nullptr);
}

}  // namespace

namespace {

// A usable core whose answer about the shop key is chosen by the test.
class ShopCore : public LiveCore {
public:
    explicit ShopCore(bool key) : key_(key) {}
    bool hasShopKey() override { return key_; }

private:
    bool key_;
};

// Without a key the answer is 552 and no fail event is sent. With state 1 and the same keyless
// core the answer is 100, which shows that the state is checked before the key.
TEST_F(ExportFrame, ShopExportsNeedTheShopKeyAfterTheStateCheck) {
    ex::ServiceExport shop{"OrlixPC_FetchInventory", "pcsdk.fetchinventory."};
    shop.needsShopKey = true;
    sdk::coreHolder().install(std::make_shared<ShopCore>(false));
    EXPECT_EQ(ex::serviceExport(shop, ex::noCheck, [](sdk::ICore&) { return 0; }), 552);
    EXPECT_EQ(types(), (std::vector<std::string>{"pcsdk.fetchinventory.try"}));
    sdk::setInitState(1);
    EXPECT_EQ(ex::serviceExport(shop, ex::noCheck, [](sdk::ICore&) { return 0; }), 100);
    // Drops the events of the refused call, so that the last comparison sees those of the
    // successful call alone.
    types();
    sdk::setInitState(3);
    sdk::coreHolder().install(std::make_shared<ShopCore>(true));
    EXPECT_EQ(ex::serviceExport(shop, ex::noCheck, [](sdk::ICore&) { return 0; }), 0);
    EXPECT_EQ(types(), (std::vector<std::string>{"pcsdk.fetchinventory.try", "pcsdk.fetchinventory.success"}));
}

}  // namespace
