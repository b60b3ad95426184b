// A member number above 2^63 through the shared library, as the game and the log service see it: the
// user record the game gets, the add-in record, and the member_no of every remote event once the
// member is known. (The unsent play-time file is in report_task_test, on a manual clock.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/blackbox/Harness.h"

namespace {

using exports_test::Platform;
using exports_test::Recorder;

constexpr std::uint64_t kLargest = 18446744073709551615ull;

void onAddIn(const char*) {}

SCENARIO(MemberNumber, AboveTwoToThe63StaysUnsignedForTheGameAndTheLogService) {
    Platform platform;
    platform.member->setMember(kLargest, "player");
    const OrlixPCCallback table = exports_test::fullCallbacks();
    exports_test::initAndComplete(platform, table);

    ASSERT_EQ(OrlixPC_GetUser(), 0);
    ASSERT_TRUE(exports_test::pumpUntilCall("OnUser"));
    EXPECT_EQ(Recorder::instance().snapshot().userMembers.back(), kLargest);
    // The add-in record's number is signed by its definition: the same 64 bits.
    OrlixPCAddInCallback addIn = &onAddIn;
    EXPECT_EQ(static_cast<std::uint64_t>(OrlixPC_RegisterAddInCallback(&addIn).memberNo), kLargest);

    ASSERT_TRUE(platform.waitForEvent("pcsdk.oninitcomplete"));
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    ASSERT_TRUE(platform.waitForEvent("pcsdk.uninit.success"));
    // The events sent once the member is known name it; none names a negative number. (Events are
    // posted concurrently, so their arrival order says nothing about when they were made.)
    std::size_t named = 0;
    for (const auto& e : platform.events()) {
        SCOPED_TRACE(e.type);
        EXPECT_EQ(e.body.find("\"member_no\":\"-"), std::string::npos) << e.body;
        if (e.type != "pcsdk.oninitcomplete" && e.type != "pcsdk.uninit.success") continue;
        EXPECT_NE(e.body.find("\"member_no\":\"18446744073709551615\""), std::string::npos) << e.body;
        ++named;
    }
    EXPECT_EQ(named, 2u);
}

}  // namespace
