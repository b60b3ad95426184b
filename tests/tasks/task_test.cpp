/*
 * Checks that a token task answers zero from its default operations, hands a token to its add-ins
 * in order and raises a shared flag when destroyed. Registration appends to a list and
 * notification walks a copy of it, so a throwing or null entry does not keep later ones from
 * running. The flag is held by shared pointer and can still be read once the task is gone.
 */
#include "sdk/signin/TokenTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(LifecycleTokenTaskTest, EveryOperationDefaultsToZero) {
    auto task = std::make_shared<sdk::TokenTask>();
    std::shared_ptr<sdk::Task> asTask = task;
    EXPECT_EQ(asTask->Init(), 0);
    EXPECT_EQ(asTask->RunCallback(), 0);
    EXPECT_EQ(asTask->UnInit(), 0);
    EXPECT_EQ(task->InitCallAccessToken(), 0);
    EXPECT_EQ(task->GetExternalError(), 0);
    EXPECT_EQ(task->GetToken(), 0);
    EXPECT_EQ(task->reservedSlot7(), 0);
    EXPECT_EQ(task->reservedSlot8(), 0);
    EXPECT_TRUE(task->addInCallbacksSnapshot().empty());
}

TEST(LifecycleTokenTaskTest, AddInsAreCalledInOrderAndAThrowingOneDoesNotStopTheOthers) {
    sdk::TokenTask task;
    std::vector<std::string> calls;
    task.addAddInCallback([&](const char* token) { calls.push_back(std::string("a:") + token); });
    task.addAddInCallback([](const char*) { throw std::runtime_error("add-in failed"); });
    task.addAddInCallback(nullptr);
    task.addAddInCallback([&](const char* token) { calls.push_back(std::string("c:") + token); });
    task.notifyAddIns("tok");
    EXPECT_EQ(calls, (std::vector<std::string>{"a:tok", "c:tok"}));
    // The null add-in is skipped when notifying but still kept in the list, so all four
    // registrations count.
    EXPECT_EQ(task.addInCallbacksSnapshot().size(), 4u);
}

// An add-in may register another add-in while it is being called (the list is walked as a copy,
// outside the lock), and registration on the game's thread races renewals on other threads.
TEST(LifecycleTokenTaskTest, RegistrationDuringNotificationNeitherDeadlocksNorRaces) {
    sdk::TokenTask task;
    std::atomic<int> calls{0};
    task.addAddInCallback([&](const char*) {
        ++calls;
        if (calls == 1) task.addAddInCallback([&](const char*) { ++calls; });
    });
    std::thread renewer([&] {
        for (int i = 0; i < 200; ++i) task.notifyAddIns("t");
    });
    for (int i = 0; i < 200; ++i) task.addAddInCallback([&](const char*) { ++calls; });
    renewer.join();
    // The first add-in runs in all 200 notifications and the one it registers joins from the
    // second on, giving at least 399 calls. The list ends with 1 + 200 + 1 = 202 entries.
    EXPECT_GT(calls, 200);
    EXPECT_EQ(task.addInCallbacksSnapshot().size(), 202u);
}

TEST(LifecycleTokenTaskTest, DestructionSetsTheSharedStopFlag) {
    std::shared_ptr<std::atomic<bool>> flag;
    {
        sdk::TokenTask task;
        flag = task.stopFlag();
        EXPECT_FALSE(flag->load());
    }
    EXPECT_TRUE(flag->load()) << "a renewal thread still holding the flag sees the task is gone";
}

}  // namespace
