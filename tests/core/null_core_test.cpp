/*
 * Checks the object that takes the place of a core while the library is not initialised, and the
 * holder and accessor that hand cores out. The null object answers 100 to operations that return a
 * code, gives empty values elsewhere and leaves the caller's records alone. The accessor tests
 * install a real core into the shared holder, read it back through getCore and replace it,
 * expecting an exception whenever the null object is held. They share that holder, so a test that
 * installs a core has to end with the null object in place again. The last test checks that the
 * exception keeps its code when copied, assigned or caught as its base.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "sdk/core/CoreHolder.h"
#include "sdk/core/NullCore.h"
#include "sdk/core/OrlixException.h"
#include "sdk/state/InternalRecords.h"

namespace {

using sdk::ICore;
using sdk::NullCore;

TEST(CoreNullCore, IsNullAndAnswersNotInitialisedForEveryCodeOperation) {
    NullCore core;
    EXPECT_TRUE(core.IsNull());

    // These two objects are captured by reference in the table below, so they must stay alive
    // until the loop has made its calls.
    const sdk::CustomEventParams params{{"k", "v"}};
    OrlixPCOrderProduct order{1, 2.0, 3};
    struct Case {
        const char* name;
        std::function<int(ICore&)> call;
    };
    // Operations with different parameters are wrapped to one signature, so a single loop can
    // check them. A new operation that returns a code needs a row here to be covered.
    const Case cases[] = {
        {"InitTask", [](ICore& c) { return c.InitTask(); }},
        {"UnInit", [](ICore& c) { return c.UnInit(); }},
        {"RunCallback", [](ICore& c) { return c.RunCallback(); }},
        {"GetToken", [](ICore& c) { return c.GetToken(); }},
        {"GetUser", [](ICore& c) { return c.GetUser(); }},
        {"GetStat", [](ICore& c) { return c.GetStat("stat"); }},
        {"SetStat", [](ICore& c) { return c.SetStat("stat", 7); }},
        {"GetAchievement", [](ICore& c) { return c.GetAchievement("a"); }},
        {"GetAllAchievement", [](ICore& c) { return c.GetAllAchievement(); }},
        {"GetRank", [](ICore& c) { return c.GetRank("board", 1, 10, true); }},
        {"GetKvrInfo", [](ICore& c) { return c.GetKvrInfo(); }},
        {"GetMember", [](ICore& c) { return c.GetMember(); }},
        {"GetShutdown", [](ICore& c) { return c.GetShutdown(); }},
        {"SetGameProfile", [](ICore& c) { return c.SetGameProfile("w1", 42); }},
        {"GetAutoPopup", [](ICore& c) { return c.GetAutoPopup(); }},
        {"GetManualPopup", [](ICore& c) { return c.GetManualPopup("key"); }},
        {"GetNewsPopup", [](ICore& c) { return c.GetNewsPopup(); }},
        {"GetCouponPopup", [](ICore& c) { return c.GetCouponPopup(); }},
        {"GetCommunityPopup", [](ICore& c) { return c.GetCommunityPopup(); }},
        {"SetPopupDisallowed", [](ICore& c) { return c.SetPopupDisallowed(3, 1); }},
        {"SetLanguage", [](ICore& c) { return c.SetLanguage("en"); }},
        {"StashCustomEvent", [&](ICore& c) { return c.StashCustomEvent("n", "c1", "c2", 1.5f, params); }},
        {"RequestToken", [](ICore& c) { return c.RequestToken(); }},
        {"FetchShopCategories", [](ICore& c) { return c.FetchShopCategories(); }},
        {"FetchProducts", [](ICore& c) { return c.FetchProducts("", true, true); }},
        {"StartPurchase", [&](ICore& c) { return c.StartPurchase(&order, 1); }},
        {"ConfirmPurchase", [](ICore& c) { return c.ConfirmPurchase(99); }},
        {"FetchInventory", [](ICore& c) { return c.FetchInventory(); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(core), 100) << c.name;
}

TEST(CoreNullCore, AnswersEmptyValues) {
    NullCore core;
    EXPECT_EQ(core.GetTokenExternalError(), 0);
    EXPECT_EQ(core.GetKvrExternalError(), 0);
    EXPECT_EQ(core.GetMemberExternalError(), 0);
    EXPECT_FALSE(core.hasShopKey());
    // Storing a key must have no effect, so that a key set before initialisation cannot make the
    // null object look ready for the shop.
    core.setShopKey("key");
    EXPECT_FALSE(core.hasShopKey()) << "the null object stores nothing";
    EXPECT_EQ(core.TranslateLanguage("orlix_view_do_not_show_today"), L"");
    core.BeginReporting();

    EXPECT_EQ(core.getKvrInfo(), nullptr);
    EXPECT_EQ(core.getUserInfo(), nullptr);
    EXPECT_EQ(core.getToken(), nullptr);
    EXPECT_EQ(core.getGameProfile(), nullptr);
    EXPECT_EQ(core.getLanguage(), nullptr);
    EXPECT_EQ(core.getLanguageResource(), nullptr);
    EXPECT_EQ(core.getTrace(), nullptr);
    EXPECT_EQ(core.getPurchaseCache(), nullptr);
    EXPECT_EQ(core.getError(), nullptr);
    EXPECT_EQ(core.getShutdownInfo(), nullptr);
    EXPECT_EQ(core.getCallbackQueue(), nullptr);

    OrlixPCAddInCallback callback = [](const char*) {};
    const OrlixPCAddInResult added = core.registerAddInCallback(&callback);
    OrlixPCAddInResult zero;
    // Clears padding as well as fields, because the comparison below looks at raw bytes and
    // expects every one of them to be zero.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&added, &zero, sizeof zero), 0);
}

TEST(CoreNullCore, LeavesTheCallersRecordsAsTheyWere) {
    NullCore core;
    const char* text = "kept";
    // The record starts with 7 and a known pointer, so any write by the call would show, even one
    // that only cleared the fields.
    OrlixPCTraceHint hint{7, text, text, text, text, text};
    EXPECT_EQ(core.GetTraceHint(hint), 100);
    // The record is packed: its pointers are misaligned, so read them by value, never by reference.
    const int result = hint.result;
    const char* sessionId = hint.sessionId;
    const char* refSourceType = hint.refSourceType;
    EXPECT_EQ(result, 7);
    // Both sides are plain character pointers, so this compares addresses: the field must still
    // hold the caller's own pointer, not a copy of the text.
    EXPECT_EQ(sessionId, text);
    EXPECT_EQ(refSourceType, text);

    // Both start values differ from zero and false, so a callee that reset the record would be
    // noticed.
    OrlixPCVerifyPurchaseResult verify{5, true};
    core.VerifyPurchase("cat", 1, verify);
    const int verifyResult = verify.result;
    const bool purchased = verify.isPurchased;
    EXPECT_EQ(verifyResult, 5);
    EXPECT_TRUE(purchased);
}

TEST(CoreNullCore, AddTaskReleasesTheTask) {
    // sdk::Task is only declared here; a deleter shows when the last owner lets go.
    NullCore core;
    bool released = false;
    int storage = 0;
    // The address of the local int only serves as a non-null pointer. It is never used as a task,
    // and the deleter sets a flag instead of deleting anything.
    std::shared_ptr<sdk::Task> task(reinterpret_cast<sdk::Task*>(&storage),
                                    [&](sdk::Task*) { released = true; });
    // The task is moved in, so this test keeps no owner. If the null object stored it, the flag
    // below would still be false.
    EXPECT_FALSE(core.AddTask(std::move(task)));
    EXPECT_TRUE(released);
}

// The smallest core that counts as real. Its GetStat gives 0 where the null object gives 100, so
// the answer tells which of the two was reached.
class RealCore : public ICore {
  public:
    bool IsNull() override { return false; }
    int GetStat(const std::string&) override { return 0; }
};

TEST(CoreAccessor, ThrowsNotInitialisedWhileTheNullObjectIsHeld) {
    // This relies on earlier tests in the same process having left no core installed; the check
    // stops the test early if one did.
    ASSERT_TRUE(sdk::coreHolder().get()->IsNull()) << "the holder starts with the null object";
    try {
        sdk::getCore();
        FAIL() << "getCore gave out the null object";
    } catch (const sdk::OrlixException& e) {
        EXPECT_EQ(e.code(), 100);
    }

    auto core = std::make_shared<RealCore>();
    sdk::coreHolder().install(core);
    // The accessor must return the very object that was installed, as the pointers are compared.
    EXPECT_EQ(sdk::getCore(), core);
    EXPECT_EQ(sdk::getCore()->GetStat("s"), 0);

    // What OrlixPC_UnInit does: a new null object, and the accessor throws again.
    sdk::coreHolder().install(std::make_shared<NullCore>());
    EXPECT_THROW(sdk::getCore(), sdk::OrlixException);
    // A count of 1 means that the local variable is the last owner, so a replaced core can be
    // destroyed once its users let go of it.
    EXPECT_EQ(core.use_count(), 1) << "the holder let go of the replaced core";
}

// Callers may use the result of get() without a null check, because a null pointer handed to
// install() is turned into a null object.
TEST(CoreAccessor, InstallingNothingInstallsTheNullObject) {
    sdk::coreHolder().install(std::make_shared<RealCore>());
    sdk::coreHolder().install(nullptr);
    ASSERT_NE(sdk::coreHolder().get(), nullptr);
    EXPECT_TRUE(sdk::coreHolder().get()->IsNull());
}

TEST(CoreOrlixException, CopyKeepsTheCode) {
    const sdk::OrlixException original(552);
    const sdk::OrlixException copy(original);
    EXPECT_EQ(copy.code(), 552);
    sdk::OrlixException assigned(0);
    assigned = original;
    EXPECT_EQ(assigned.code(), 552);
    // The text is that of the plain base class, so the code is the only detail this exception
    // carries.
    EXPECT_STREQ(copy.what(), std::exception().what());

    try {
        throw sdk::OrlixException(101);
    } catch (const std::exception& e) {  // caught as the base, the code survives
        // Catching by reference keeps the full object, which is why the cast back to the derived
        // type succeeds.
        const auto* orlix = dynamic_cast<const sdk::OrlixException*>(&e);
        ASSERT_NE(orlix, nullptr);
        EXPECT_EQ(orlix->code(), 101);
    }
}

}  // namespace
