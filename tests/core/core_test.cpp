/*
 * Drives sdk::Core through its life with fake tasks and checks what pumping, InitTask, UnInit and
 * destruction do to tasks, queued closures and published slots. A test builds a core around the
 * fixture's callback table, adds fakes that write their calls to a shared journal, pushes closures
 * into the core's queue, then compares return codes, journal order and the number of freed
 * records. The journal tells which task was called and when; the free count tells whether a record
 * went away once, be its closure run, thrown from or discarded. Later tests drop the last outside
 * reference to a core from inside its own pump, or push from other threads, so lifetimes and the
 * order of resets matter there.
 */
#include "sdk/core/Core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/state/CallbackQueue.h"
#include "sdk/state/Provider.h"
#include "sdk/http/Restful.h"
#include "sdk/signin/TokenTask.h"
#include "tests/support/LogCapture.h"

namespace {

using orlix::test::LogCapture;
using sdk::log::Severity;

// What the fake tasks did, in order.
struct Journal {
    // One "task.Method" text per call. There is no lock, so only one thread at a time may make the
    // fakes write here; tests that compare it inside a loop clear it first.
    std::vector<std::string> entries;
    void add(const std::string& e) { entries.push_back(e); }
};

// Return codes a fake gives, zero meaning success. Tests fill it by position as init, uninit, run,
// so {0, 100, 0} makes only UnInit fail, with code 100.
struct Answers {
    int init = 0;
    int uninit = 0;
    int run = 0;
};

class FakeTask : public sdk::Task {
public:
    // The journal is borrowed and must outlive the task; a null pointer turns recording off.
    FakeTask(std::string name, Journal* journal, Answers answers = {})
        : name_(std::move(name)), journal_(journal), answers_(answers) {}
    int Init() override { return note("Init", answers_.init); }
    int UnInit() override { return note("UnInit", answers_.uninit); }
    int RunCallback() override { return note("RunCallback", answers_.run); }
    const std::string& name() const { return name_; }

private:
    // Writes the entry before answering, so a call that fails still shows up in the journal.
    int note(const char* what, int answer) {
        if (journal_) journal_->add(name_ + "." + what);
        return answer;
    }
    std::string name_;
    Journal* journal_;
    Answers answers_;
};

// Stand-ins for the service task and the report task, told apart by their class as the real ones are.
class FakeHttpTask : public FakeTask {
    using FakeTask::FakeTask;
};
// Adds nothing but a distinct type, which is all getTask needs to tell it from the http fake.
class FakeReportTask : public FakeTask {
    using FakeTask::FakeTask;
};
// Derives from sdk::TokenTask, not from FakeTask, so that getTask<sdk::TokenTask>() can find it
// through its base. The price is its own copy of the recording code, and that a search for
// FakeTask passes it by.
class FakeTokenTask : public sdk::TokenTask {
public:
    FakeTokenTask(Journal* journal, Answers answers = {}) : journal_(journal), answers_(answers) {}
    int Init() override { return note("token.Init", answers_.init); }
    int UnInit() override { return note("token.UnInit", answers_.uninit); }
    int RunCallback() override { return note("token.RunCallback", answers_.run); }

private:
    int note(const char* what, int answer) {
        if (journal_) journal_->add(what);
        return answer;
    }
    Journal* journal_;
    Answers answers_;
};

// A record freed by its holder; counts frees to show each record is freed exactly once.
struct Record {
    // Allocated with malloc and released by freeRecord. Copying a Record copies only this pointer,
    // so ownership must stay with the OwnedRecord around it.
    char* text = nullptr;
};
// Atomic because the last copy of a record may go away on a producer thread as well as on the
// pumping one.
std::atomic<int> g_frees{0};
void freeRecord(Record& r) noexcept {
    std::free(r.text);
    ++g_frees;
}
sdk::OwnedRecord<Record> makeRecord() {
    Record r;
    // Seven letters and the terminating zero fill the 8 bytes exactly; a longer text needs a
    // larger allocation.
    r.text = static_cast<char*>(std::malloc(8));
    std::strcpy(r.text, "payload");
    // From here the OwnedRecord and its copies answer for the text: freeRecord runs once, when the
    // last copy goes. The local r has no destructor, so leaving the function frees nothing.
    return sdk::OwnedRecord<Record>(r, freeRecord);
}

// The empty callbacks serve only as recognisable addresses to put in a table and compare.
void onToken(const char*) {}
void onShutdown(OrlixPCShutdownNotice) {}

class LifecycleCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter outlives a fixture, so without this reset the exact totals would include
        // records of earlier tests.
        g_frees = 0;
        table.OnToken = onToken;
    }
    // Cores are held by shared_ptr because some tests let go of the last outside reference while
    // RunCallback is still running, and then rely on the share the pump takes for itself.
    std::shared_ptr<sdk::Core> makeCore(const OrlixPCCallback& callbacks) {
        return std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), callbacks, nullptr);
    }
    std::shared_ptr<sdk::Core> makeCore() { return makeCore(table); }
    // The order of adding is the order in which the core calls the tasks, so the report answers
    // are always the last ones. Tests about the last answer depend on this.
    void addThree(sdk::Core& core, Answers token, Answers http, Answers report) {
        core.AddTask(std::make_shared<FakeTokenTask>(&journal, token));
        core.AddTask(std::make_shared<FakeHttpTask>("http", &journal, http));
        core.AddTask(std::make_shared<FakeReportTask>("report", &journal, report));
    }

    // Value-initialised, so callbacks other than OnToken stay null; a core from the plain
    // makeCore() therefore has no shutdown callback.
    OrlixPCCallback table{};
    Journal journal;
};

// ---- callback pump -------------------------------------------------------------------------------

TEST_F(LifecycleCoreTest, PumpWithoutTasksAnswers102AndLeavesTheQueue) {
    auto core = makeCore();
    int ran = 0;
    core->getCallbackQueue()->push([&](OrlixPCCallback) { ++ran; });
    EXPECT_EQ(core->RunCallback(), ORLIX_PC_RESULT_NO_TASK);
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(core->getCallbackQueue()->empty());
}

TEST_F(LifecycleCoreTest, OnlyTheLastTaskAnswerDecidesWhetherTheQueueIsDrained) {
    // The token's 100 is overwritten by the report's 0, so the pump answers 0 and runs the
    // closure. A 7 from the report task is the final answer: it is returned and the closure stays
    // queued.
    const struct {
        const char* name;
        Answers token, http, report;
        int expected;
        bool drained;
    } cases[] = {
        {"first fails, last succeeds", {0, 0, 100}, {}, {}, 0, true},
        {"all succeed", {}, {}, {}, 0, true},
        {"last fails", {}, {}, {0, 0, 7}, 7, false},
        {"middle fails, last succeeds", {}, {0, 0, 150}, {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal.entries.clear();
        auto core = makeCore();
        addThree(*core, c.token, c.http, c.report);
        int ran = 0;
        core->getCallbackQueue()->push([&](OrlixPCCallback) { ++ran; });
        EXPECT_EQ(core->RunCallback(), c.expected);
        // The full list is expected in each case, because a failing task does not end the turn for
        // those behind it.
        EXPECT_EQ(journal.entries,
                  (std::vector<std::string>{"token.RunCallback", "http.RunCallback", "report.RunCallback"}));
        EXPECT_EQ(ran, c.drained ? 1 : 0);
        EXPECT_EQ(core->getCallbackQueue()->empty(), c.drained);
    }
}

TEST_F(LifecycleCoreTest, ClosuresRunInOrderWithACopyOfTheGamesTable) {
    auto core = makeCore();
    addThree(*core, {}, {}, {});
    std::vector<int> order;
    void (*seen)(const char*) = nullptr;
    auto* queue = core->getCallbackQueue();
    queue->push([&](OrlixPCCallback cb) {
        order.push_back(1);
        seen = cb.OnToken;
        cb.OnToken = nullptr;  // the next closure still gets the game's table
    });
    // Records -2 if the first closure's change leaked into this table, so one vector proves both
    // the order and the separate copies.
    queue->push([&](OrlixPCCallback cb) { order.push_back(cb.OnToken == onToken ? 2 : -2); });
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(seen, onToken);
    EXPECT_EQ(core->RunCallback(), 0) << "an empty queue answers 0";
}

TEST_F(LifecycleCoreTest, EmptyClosureIsSkippedAndTheRestStillRun) {
    auto core = makeCore();
    addThree(*core, {}, {}, {});
    int ran = 0;
    auto* queue = core->getCallbackQueue();
    queue->push([&](OrlixPCCallback) { ++ran; });
    // A closure with nothing to call. The pump has to step over it, still run the third one, and
    // report the gap in its return code although that last closure succeeded.
    queue->push(nullptr);
    queue->push([&](OrlixPCCallback) { ++ran; });
    EXPECT_EQ(core->RunCallback(), ORLIX_PC_RESULT_EMPTY_CALLBACK_JOB);
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(queue->empty());
    // The error code belongs to the call that met the empty closure and does not stick to the
    // queue.
    EXPECT_EQ(core->RunCallback(), 0);
}

TEST_F(LifecycleCoreTest, ClosurePushedByAClosureRunsInTheNextCall) {
    auto core = makeCore();
    addThree(*core, {}, {}, {});
    auto* queue = core->getCallbackQueue();
    std::vector<int> order;
    queue->push([&](OrlixPCCallback) {
        order.push_back(1);
        // A push made while the queue is being drained waits for the next call, hence {1, 2} first
        // and {1, 2, 3} after the second pump. Otherwise a closure that queues itself again could
        // keep RunCallback from returning.
        queue->push([&](OrlixPCCallback) { order.push_back(3); });
    });
    queue->push([&](OrlixPCCallback) { order.push_back(2); });
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(LifecycleCoreTest, ThrowingClosureLeavesAtOnceFreesItsRecordAndKeepsTheRest) {
    auto core = makeCore();
    addThree(*core, {}, {}, {});
    auto* queue = core->getCallbackQueue();
    int ran = 0;
    {
        // Both locals end with this block, which leaves the queued closures as sole holders. If
        // held lived on, the free count after the throw would be 0 and not 1.
        auto held = makeRecord();
        queue->push([held](OrlixPCCallback) { throw std::runtime_error("game callback threw"); });
        auto kept = makeRecord();
        queue->push([kept, &ran](OrlixPCCallback) { ++ran; });
    }
    // The exception passes through RunCallback to the caller. The closure behind it stays queued
    // and runs in the next call, which brings the free count from 1 to 2.
    EXPECT_THROW(core->RunCallback(), std::runtime_error);
    EXPECT_EQ(g_frees, 1) << "the thrown-from closure's record is freed by the unwinding";
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(g_frees, 2);
}

TEST_F(LifecycleCoreTest, DeliveredRecordIsFreedRightAfterItsCallback) {
    auto core = makeCore();
    addThree(*core, {}, {}, {});
    std::string seen;
    {
        auto held = makeRecord();
        // The text is copied into a std::string because the record is gone once the closure has
        // been run and released.
        core->getCallbackQueue()->push([held, &seen](OrlixPCCallback) { seen = held->text; });
    }
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(seen, "payload");
    EXPECT_EQ(g_frees, 1);
}

// A game callback may call OrlixPC_UnInit from inside OrlixPC_RunCallback: the core is
// un-initialised and released by the holder while the pump is still running on it.
TEST_F(LifecycleCoreTest, GameCallbackThatUnInitialisesAndReleasesTheCoreMidPump) {
    auto core = makeCore();
    addThree(*core, {}, {}, {});
    auto* queue = core->getCallbackQueue();
    int later = 0;
    // Plays the part of the library's own reference: after core.reset() it is the only outside
    // share, and the closure drops it too.
    std::shared_ptr<sdk::Core> holder = core;
    // A raw pointer holds no share, so it cannot hide a pump that forgets to keep the core alive.
    // It dangles once RunCallback returns and must not be used after that.
    sdk::Core* raw = core.get();
    core.reset();
    queue->push([&](OrlixPCCallback) {
        EXPECT_EQ(holder->UnInit(), 0);
        holder.reset();  // the holder lets go: only the pump's share keeps the core alive
    });
    {
        auto held = makeRecord();
        queue->push([held, &later](OrlixPCCallback) { ++later; });
    }
    EXPECT_EQ(raw->RunCallback(), 0);
    EXPECT_EQ(later, 0) << "the closure behind was discarded by UnInit";
    EXPECT_EQ(g_frees, 1);
}

// ---- UnInit --------------------------------------------------------------------------------------

TEST_F(LifecycleCoreTest, UnInitDiscardsQueuedClosuresUnrunAndFreesTheirRecords) {
    auto core = makeCore();
    addThree(*core, {}, {}, {});
    int ran = 0;
    for (int i = 0; i < 3; ++i) {
        auto held = makeRecord();
        core->getCallbackQueue()->push([held, &ran](OrlixPCCallback) { ++ran; });
    }
    EXPECT_EQ(core->UnInit(), 0);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(g_frees, 3);
    EXPECT_TRUE(core->getCallbackQueue()->empty());
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"token.UnInit", "http.UnInit", "report.UnInit"}));
    // UnInit empties the task list as well, so a late pump gets the same answer as a core that
    // never had a task.
    EXPECT_EQ(core->RunCallback(), ORLIX_PC_RESULT_NO_TASK);
    EXPECT_EQ(core->getTask<sdk::TokenTask>(), nullptr);
}

// Workers find the queue through its slot: after UnInit a late answer must find none (and be dropped)
// rather than wait, unfreed, in a queue nobody pumps any more.
TEST_F(LifecycleCoreTest, UnInitWithdrawsThePublishedQueue) {
    auto core = makeCore();
    addThree(*core, {}, {}, {});
    // InitTask is what puts the queue into its slot; without it there would be nothing to
    // withdraw.
    ASSERT_EQ(core->InitTask(), 0);
    // Held weakly so that the test itself does not keep the queue alive and spoil the expiry check
    // at the end.
    std::weak_ptr<sdk::CallbackQueue> published = sdk::Provider<sdk::CallbackQueue>::get();
    ASSERT_EQ(published.lock().get(), core->getCallbackQueue());
    EXPECT_EQ(core->UnInit(), 0);
    EXPECT_EQ(sdk::Provider<sdk::CallbackQueue>::get(), nullptr);
    core.reset();
    EXPECT_TRUE(published.expired()) << "nothing keeps the old queue alive for late answers";
}

TEST_F(LifecycleCoreTest, UnInitWithFailingTasksCallsEveryTaskAndAnswersTheLastCode) {
    auto core = makeCore();
    // The token fails with 100, http with 150, and report succeeds. UnInit keeps the last failing
    // code, so it answers 150 and the final 0 does not hide it, unlike in RunCallback, where the
    // last answer wins even when it is 0.
    addThree(*core, {0, 100, 0}, {0, 150, 0}, {});
    std::weak_ptr<sdk::TokenTask> token = core->getTask<sdk::TokenTask>();
    LogCapture capture;
    EXPECT_EQ(core->UnInit(), 150);
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"token.UnInit", "http.UnInit", "report.UnInit"}));
    // One line for each of the two failing tasks, none for the report task.
    EXPECT_EQ(capture.count(Severity::debug, "    tasks UnInit error"), 2);
    EXPECT_TRUE(token.expired()) << "the emptied list released the tasks";
    EXPECT_EQ(core->RunCallback(), ORLIX_PC_RESULT_NO_TASK);
}

TEST_F(LifecycleCoreTest, UnInitWithoutTasksStillEmptiesTheQueue) {
    auto core = makeCore();
    { auto held = makeRecord(); core->getCallbackQueue()->push([held](OrlixPCCallback) {}); }
    // With no task nothing can fail, so the answer is 0. The core is still alive at the next
    // check, so the record was freed by UnInit and not by the core's destructor.
    EXPECT_EQ(core->UnInit(), 0);
    EXPECT_EQ(g_frees, 1);
}

TEST_F(LifecycleCoreTest, ClosuresLeftInADestroyedCoreAreFreedUnrun) {
    int ran = 0;
    {
        auto core = makeCore();
        // Declared after the core and so destroyed before it; the queued closure then holds the
        // last copy, and the record goes with the queue.
        auto held = makeRecord();
        core->getCallbackQueue()->push([held, &ran](OrlixPCCallback) { ++ran; });
    }
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(g_frees, 1);
}

// ---- InitTask ------------------------------------------------------------------------------------

TEST_F(LifecycleCoreTest, InitTaskStopsAtTheFirstFailingTaskWithItsLogLine) {
    const struct {
        int code;
        const char* line;  // null: no line
    } cases[] = {
        {150, "    Init vrin task error"},
        {100, "    Init core error"},
        {7, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        journal.entries.clear();
        auto core = makeCore();
        // Only the first task fails, so a journal holding just its Init shows that the other two
        // were never started.
        addThree(*core, {c.code, 0, 0}, {}, {});
        LogCapture capture;
        EXPECT_EQ(core->InitTask(), c.code);
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"token.Init"}));
        // Adding up both texts catches a wrong line, or a second one, besides the expected one.
        int errorLines = capture.count(Severity::error, "    Init vrin task error") +
                         capture.count(Severity::error, "    Init core error");
        if (c.line) {
            EXPECT_TRUE(capture.has(Severity::error, c.line));
            EXPECT_EQ(errorLines, 1);
        } else {
            EXPECT_EQ(errorLines, 0);
        }
    }
}

TEST_F(LifecycleCoreTest, InitTaskInitialisesEveryTaskInOrder) {
    auto core = makeCore();
    addThree(*core, {}, {0, 0, 0}, {});
    EXPECT_EQ(core->InitTask(), 0);
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"token.Init", "http.Init", "report.Init"}));
    journal.entries.clear();
    auto failing = makeCore();
    // The failing task is the last, so all three Init calls still appear and its 42 becomes the
    // result.
    addThree(*failing, {}, {0, 0, 0}, {42, 0, 0});
    EXPECT_EQ(failing->InitTask(), 42);
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"token.Init", "http.Init", "report.Init"}));
}

// Collects the slot names in the order the core reports them. Each view is copied into a string,
// so the list does not depend on how long the viewed text lives.
class PublishingCore : public sdk::Core {
public:
    using sdk::Core::Core;
    std::vector<std::string> published;

protected:
    void onPublished(std::string_view slot) override { published.emplace_back(slot); }
};

// The task that runs first must already find every record of this core in its slot.
class SlotCheckingTask : public sdk::Task {
public:
    explicit SlotCheckingTask(sdk::Core* core) : core_(core) {}
    int Init() override {
        // The queue, token and error are compared by address, the callback table through
        // OnShutdown. The plain fixture table leaves that entry null, so a table published by such
        // a core would not match.
        sawOwnSlots = sdk::Provider<sdk::CallbackQueue>::get().get() == core_->getCallbackQueue() &&
                      sdk::Provider<sdk::InternalToken>::get() == core_->getToken() &&
                      sdk::Provider<sdk::InternalError>::get() == core_->getError() &&
                      sdk::publishedCallbacks().OnShutdown == onShutdown;
        return 0;
    }
    int UnInit() override { return 0; }
    int RunCallback() override { return 0; }
    bool sawOwnSlots = false;

private:
    // Not owning: the core owns this task, and a shared_ptr back to it would form a cycle that
    // keeps both alive.
    sdk::Core* core_;
};

TEST_F(LifecycleCoreTest, InitTaskPublishesEveryRecordInOrderBeforeTheTasksStart) {
    OrlixPCCallback callbacks = table;
    callbacks.OnShutdown = onShutdown;
    auto core = std::make_shared<PublishingCore>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), callbacks,
                                                 nullptr);
    auto checker = std::make_shared<SlotCheckingTask>(core.get());
    core->AddTask(checker);
    EXPECT_EQ(core->InitTask(), 0);
    EXPECT_TRUE(checker->sawOwnSlots);
    // Fixes the set of 14 slots as well as their order, so a slot added or moved in InitTask needs
    // the same change here.
    EXPECT_EQ(core->published,
              (std::vector<std::string>{"config", "callbacks", "callbackQueue", "kvrInfo", "userInfo", "gameProfile",
                                        "token", "language", "trace", "languageResource", "disallowedPopup",
                                        "purchaseCache", "shutdownInfo", "error"}));
    // The checking task already compared the queue, the callbacks, the token and the error; these
    // ten are the remaining slots.
    EXPECT_EQ(sdk::Provider<sdk::InternalConfig>::get(), core->getConfig());
    EXPECT_EQ(sdk::Provider<sdk::InternalKvrInfo>::get(), core->getKvrInfo());
    EXPECT_EQ(sdk::Provider<sdk::InternalUserInfo>::get(), core->getUserInfo());
    EXPECT_EQ(sdk::Provider<sdk::InternalGameProfile>::get(), core->getGameProfile());
    EXPECT_EQ(sdk::Provider<sdk::InternalLanguage>::get(), core->getLanguage());
    EXPECT_EQ(sdk::Provider<sdk::InternalTrace>::get(), core->getTrace());
    EXPECT_EQ(sdk::Provider<sdk::InternalLanguageResource>::get(), core->getLanguageResource());
    EXPECT_EQ(sdk::Provider<sdk::InternalDisallowedPopup>::get(), core->getDisallowedPopup());
    EXPECT_EQ(sdk::Provider<sdk::InternalPurchaseCache>::get(), core->getPurchaseCache());
    EXPECT_EQ(sdk::Provider<sdk::InternalShutdownInfo>::get(), core->getShutdownInfo());
    EXPECT_FALSE(core->getLanguageResource()->texts().empty()) << "default texts are loaded";

    // A later core's InitTask replaces every slot.
    auto next = makeCore();
    EXPECT_EQ(next->InitTask(), 0);
    EXPECT_EQ(sdk::Provider<sdk::InternalToken>::get(), next->getToken());
    EXPECT_EQ(sdk::Provider<sdk::CallbackQueue>::get().get(), next->getCallbackQueue());
    // The second core uses the plain table, so a null here shows that the callbacks were replaced
    // as a whole and not merged with the first core's.
    EXPECT_EQ(sdk::publishedCallbacks().OnShutdown, nullptr);
}

TEST_F(LifecycleCoreTest, InitTaskLogsTheTransactionId) {
    auto core = makeCore();
    LogCapture capture;
    EXPECT_EQ(core->InitTask(), 0);
    // Read back from the core's trace record, so the log line is checked against the very value
    // the core keeps.
    const std::string transactionId = core->getTrace()->get().transactionId;
    EXPECT_EQ(transactionId.size(), 36u);
    EXPECT_TRUE(capture.has(Severity::debug, "    transactionId : " + transactionId));
}

TEST_F(LifecycleCoreTest, InitTaskSetsTheThreeRequestHeaderTexts) {
    const auto dir = std::filesystem::path(ORLIX_TEST_BINARY_DIR) / "lifecycle-user-store";
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // InitTask can read it. In the raw string the double backslash is the JSON escape for a single
    // one.
    std::ofstream(dir / "user-values.json") << R"({"SOFTWARE\\VRINDEV": {"CallerDetail": "launcher-1.2"}})";
    setenv("ORLIX_USER_STORE_DIR", dir.c_str(), 1);

    sdk::InternalConfig config;
    config.environmentLabel = L"DEV";
    auto core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(config), table,
                                            nullptr);
    LogCapture capture;
    EXPECT_EQ(core->InitTask(), 0);
    // The environment belongs to the whole process; left set, it would point later tests at this
    // store.
    unsetenv("ORLIX_USER_STORE_DIR");

    const auto texts = sdk::Restful::requestTexts();
    EXPECT_EQ(texts.transactionId, core->getTrace()->get().transactionId);
    EXPECT_EQ(texts.callerId, "PCSDK2.6.0");
    EXPECT_EQ(texts.callerDetail, "launcher-1.2");
    EXPECT_TRUE(capture.has(Severity::debug, "    callerDetail : launcher-1.2"));
}

// ---- construction, task lookup -------------------------------------------------------------------

TEST_F(LifecycleCoreTest, ShutdownCheckFollowsTheShutdownCallback) {
    // Has to exist before the cores are made, because the ShutdownCallback lines are logged during
    // construction.
    LogCapture capture;
    auto off = makeCore();
    EXPECT_FALSE(off->getShutdownInfo()->get().needShutdownCheck);
    EXPECT_TRUE(capture.has(Severity::debug, "    ShutdownCallback - Off"));
    OrlixPCCallback callbacks = table;
    callbacks.OnShutdown = onShutdown;
    auto on = makeCore(callbacks);
    EXPECT_TRUE(on->getShutdownInfo()->get().needShutdownCheck);
    EXPECT_TRUE(capture.has(Severity::debug, "    ShutdownCallback - On"));
    EXPECT_FALSE(on->IsNull());
}

TEST_F(LifecycleCoreTest, GetTaskFindsTheFirstTaskOfTheType) {
    auto core = makeCore();
    EXPECT_EQ(core->getTask<sdk::TokenTask>(), nullptr);
    auto token = std::make_shared<FakeTokenTask>(&journal);
    auto firstHttp = std::make_shared<FakeHttpTask>("http1", &journal);
    auto secondHttp = std::make_shared<FakeHttpTask>("http2", &journal);
    EXPECT_TRUE(core->AddTask(token));
    EXPECT_TRUE(core->AddTask(firstHttp));
    EXPECT_TRUE(core->AddTask(secondHttp));
    EXPECT_EQ(core->getTask<sdk::TokenTask>(), token) << "found through its base class";
    EXPECT_EQ(core->getTask<FakeHttpTask>(), firstHttp);
    EXPECT_EQ(core->getTask<FakeReportTask>(), nullptr);
    // The http fakes derive from FakeTask but the token fake does not, so the search passes the
    // token task and stops at http1, the first match in the order of adding.
    EXPECT_EQ(core->getTask<FakeTask>(), firstHttp);
}

// ---- concurrency (also run under ThreadSanitizer) -----------------------------------------------

TEST_F(LifecycleCoreTest, ClosuresPushedFromOtherThreadsDuringThePumpAreAllDeliveredOnce) {
    auto core = makeCore();
    addThree(*core, {}, {}, {});
    auto* queue = core->getCallbackQueue();
    constexpr int kThreads = 4;
    constexpr int kEach = 1000;
    int delivered = 0;  // only the pumping thread touches it
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto held = makeRecord();
                queue->push([held, &delivered](OrlixPCCallback) { ++delivered; });
            }
        });
    }
    while (delivered < kThreads * kEach) ASSERT_EQ(core->RunCallback(), 0);
    // A closure can be delivered while its producer still holds its own copy of the record, so
    // delivered may reach 4000 before g_frees does. Only after the joins is the free count final.
    for (auto& p : producers) p.join();
    // One more pump over the drained queue would reveal a closure delivered twice or left behind.
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(delivered, kThreads * kEach);
    EXPECT_EQ(g_frees, kThreads * kEach);
}

// The initialisation thread looks tasks up while the game's thread un-initialises.
TEST_F(LifecycleCoreTest, GetTaskOnAnotherThreadRacesUnInitSafely) {
    // Repeated because the outcome of a race depends on timing; each round gives the two threads a
    // fresh core and another chance to overlap differently.
    for (int round = 0; round < 50; ++round) {
        auto core = makeCore();
        addThree(*core, {}, {}, {});
        std::atomic<bool> go{false};
        std::thread initThread([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 100; ++i) {
                // The returned shared_ptr keeps the task alive for the call even if UnInit empties
                // the list at that moment. A lookup that comes too late gets null and is skipped.
                if (auto token = core->getTask<sdk::TokenTask>()) token->GetExternalError();
            }
        });
        // Releases the waiting thread just before UnInit, so that the lookups and the emptying of
        // the list are likely to overlap.
        go = true;
        EXPECT_EQ(core->UnInit(), 0);
        initThread.join();
        EXPECT_EQ(core->getTask<sdk::TokenTask>(), nullptr);
    }
}

TEST_F(LifecycleCoreTest, ProducersRacingUnInitLoseNoRecord) {
    auto core = makeCore();
    addThree(*core, {}, {}, {});
    // A plain pointer will do because the core is held by this test until after the producer has
    // been joined.
    auto* queue = core->getCallbackQueue();
    std::atomic<int> ran{0};
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) {
            auto held = makeRecord();
            queue->push([held, &ran](OrlixPCCallback) { ++ran; });
        }
    });
    core->RunCallback();
    EXPECT_EQ(core->UnInit(), 0);
    producer.join();
    core->UnInit();  // what was pushed after the first UnInit
    // How many closures ran depends on timing and is left unchecked; only the number of freed
    // records is fixed.
    EXPECT_EQ(g_frees, 2000);
}


// ---- UnInit from inside the pump while answers arrive ----------------------------------------------

// What a service task's worker does with an answer: it finds the queue through the published slot
// (weakly, as requests hold it), and queues the job and sends its remote event as one step.
struct FakeProducer {
    std::weak_ptr<sdk::CallbackQueue> queue;
    std::atomic<int> events{0};
    // Counts both ways an answer can be lost: the queue no longer exists, or it exists but refuses
    // the job.
    std::atomic<int> dropped{0};
    // Must be set before an accepted answer is pumped, since the closure dereferences it without a
    // check.
    int* gameCalls = nullptr;
    void answer() {
        // Locking keeps the queue alive until the answer has been handled, even if the core goes
        // away meanwhile.
        const auto target = queue.lock();
        if (!target) {
            ++dropped;
            return;
        }
        auto held = makeRecord();
        // Copied so that the queued closure, which may wait in the queue, depends on the counter
        // alone and not on this producer.
        int* calls = gameCalls;
        // A false return means that the queue is closed: the job is not kept, the event is not
        // sent, and the record is freed when held goes out of scope.
        if (!target->pushAnnounced([held, calls](OrlixPCCallback) { ++*calls; }, [this] { ++events; }))
            ++dropped;
    }
    // The answer arrives on another thread; the caller waits until it was handled.
    void answerOnWorker() {
        // Joining at once fixes the order against UnInit although the push comes from another
        // thread. As this runs inside a closure, it would hang if the pump kept the queue locked
        // while calling closures.
        std::thread worker([this] { answer(); });
        worker.join();
    }
};

TEST_F(LifecycleCoreTest, AnswerArrivingWhileACallbackUnInitialisesNeverReachesTheGame) {
    struct Case {
        const char* name;
        bool answerBeforeUnInit;
    };
    for (const Case& c : {Case{"answer after UnInit", false}, Case{"answer before UnInit", true}}) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test and not per case, so the second case needs its own reset.
        g_frees = 0;
        auto core = makeCore();
        addThree(*core, {}, {}, {});
        ASSERT_EQ(core->InitTask(), 0);
        int gameCalls = 0;
        FakeProducer producer;
        producer.queue = sdk::Provider<sdk::CallbackQueue>::get();
        producer.gameCalls = &gameCalls;

        std::shared_ptr<sdk::Core> holder = core;
        sdk::Core* raw = core.get();
        core.reset();
        raw->getCallbackQueue()->push([&](OrlixPCCallback) {
            if (c.answerBeforeUnInit) producer.answerOnWorker();
            EXPECT_EQ(holder->UnInit(), 0);
            holder.reset();  // only the pump's share keeps the core (and its queue) alive now
            if (!c.answerBeforeUnInit) producer.answerOnWorker();
        });
        EXPECT_EQ(raw->RunCallback(), 0);
        // Whatever the order, the game saw nothing after UnInit and the record was freed once.
        EXPECT_EQ(gameCalls, 0);
        // The single record is discarded by UnInit if the answer came first, and refused by the
        // closed queue if it came later. A 0 would mean that the weak pointer had already expired
        // and no record was ever made.
        EXPECT_EQ(g_frees, 1);
        // An answer queued while the queue was still open was announced; one that came after UnInit
        // was dropped without its event.
        EXPECT_EQ(producer.events, c.answerBeforeUnInit ? 1 : 0);
        EXPECT_EQ(producer.dropped, c.answerBeforeUnInit ? 0 : 1);
        EXPECT_TRUE(producer.queue.expired()) << "the queue went with the core";
    }
}

// A task whose turn un-initialises the library (a game callback run by the token task).
class UnInitialisingTask : public FakeTask {
public:
    // Takes the address of the test's own shared_ptr, so that resetting it here really gives up
    // the test's last share.
    UnInitialisingTask(Journal* journal, std::shared_ptr<sdk::Core>* holder)
        : FakeTask("uninit", journal), holder_(holder) {}
    int RunCallback() override {
        // Recorded first, so "uninit.RunCallback" stands before the UnInit entries that this same
        // turn causes.
        FakeTask::RunCallback();
        if (*holder_) {
            (*holder_)->UnInit();
            // UnInit has emptied the task list and this drops the last outside share of the core,
            // so the pump must hold both the core and this task until the turn returns.
            holder_->reset();
        }
        return 0;
    }

private:
    std::shared_ptr<sdk::Core>* holder_;
};

TEST_F(LifecycleCoreTest, PumpStopsMidTurnOnceTheQueueIsClosed) {
    auto core = makeCore();
    std::shared_ptr<sdk::Core> holder = core;
    core->AddTask(std::make_shared<FakeTokenTask>(&journal));
    core->AddTask(std::make_shared<UnInitialisingTask>(&journal, &holder));
    core->AddTask(std::make_shared<FakeReportTask>("report", &journal));
    int ran = 0;
    {
        auto held = makeRecord();
        core->getCallbackQueue()->push([held, &ran](OrlixPCCallback) { ++ran; });
    }
    sdk::Core* raw = core.get();
    core.reset();
    EXPECT_EQ(raw->RunCallback(), 0);
    // The report task never gets its RunCallback turn, yet its UnInit is called, because UnInit
    // goes through the whole list from inside the second task's turn.
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"token.RunCallback", "uninit.RunCallback", "token.UnInit",
                                                         "uninit.UnInit", "report.UnInit"}))
        << "no task turn after UnInit";
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(g_frees, 1);
}

// ---- destruction -----------------------------------------------------------------------------------

TEST_F(LifecycleCoreTest, DestroyingACoreWritesThePopupStoreAndEmptiesThePurchaseCache) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "lifecycle_core_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer, and pattern
    // holds the real directory name only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    {
        // The seed has CRLF line ends and a closing line break, while the text expected later has
        // plain LF and none. A match therefore means the file was written anew.
        std::ofstream(dir / ".orlix.popup.json", std::ios::binary)
            << "{\r\n    \"disallow\": {\r\n        \"1-1\": \"1700000000000\"\r\n    }\r\n}\r\n";
    }
    auto store = std::make_shared<sdk::InternalDisallowedPopup>(dir.wstring(), [] { return std::int64_t{0}; });
    auto core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), table, nullptr,
                                            store);
    EXPECT_EQ(core->getDisallowedPopup(), store);
    EXPECT_EQ(store->entries().size(), 1u) << "the core loads the store when it is made";
    store->setEntry("42-7", "1800000000000");
    auto cache = core->getPurchaseCache();
    sdk::InternalProduct product;
    product.product_id = 5;
    product.category_id = "c";
    cache->push("c", product);
    ASSERT_EQ(cache->getAllProducts().size(), 1u);
    addThree(*core, {}, {}, {});

    // Drops the only share of the core while the test still holds the store and the cache. The
    // written file and the emptied cache are thus the work of the core's destruction, not of those
    // objects ending.
    core.reset();
    std::ifstream in(dir / ".orlix.popup.json", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. Binary mode leaves the line ends as they are on disk.
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written,
              "{\n"
              "    \"disallow\": {\n"
              "        \"1-1\": \"1700000000000\",\n"
              "        \"42-7\": \"1800000000000\"\n"
              "    }\n"
              "}");
    EXPECT_TRUE(cache->getAllProducts().empty());
    // With an error code remove_all reports a file system failure there instead of throwing, so a
    // failed clean-up does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
