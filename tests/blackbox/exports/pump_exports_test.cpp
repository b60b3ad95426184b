// The callback pump as a game drives it once per frame: a game callback that asks again for an answer
// the library gives at once gets it in the next frame, and every OrlixPC_RunCallback returns.
#include <functional>
#include <string>
#include <vector>

#include "tests/support/blackbox/PopupScenario.h"

namespace exports_test {
namespace {

// How often a callback asks again at most. Far more than the frames the scenario pumps, so a pump
// that delivered the re-requested answer in the same call shows as many answers in one frame; small
// enough that such a pump still returns.
constexpr std::size_t kMaxReRequests = 50;
constexpr std::size_t kFrames = 5;

}  // namespace

SCENARIO(PumpExports, AnswerAskedForInsideItsCallbackComesInTheNextFrame) {
    Platform platform;
    ready(platform);

    struct Row {
        const char* call;
        std::function<OrlixPCResult()> request;
    };
    const std::vector<Row> rows = {
        {"OnUser", [] { return OrlixPC_GetUser(); }},
        {"OnToken", [] { return OrlixPC_GetToken(); }},
        {"OnGetCouponPopup", [] { return OrlixPC_GetCouponPopup(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        std::size_t reRequests = 0;
        rec().onCall(row.call, [&] {
            if (reRequests == kMaxReRequests) return;
            ++reRequests;
            EXPECT_EQ(row.request(), 0);
        });
        const std::size_t before = rec().count(row.call);
        ASSERT_EQ(row.request(), 0);
        for (std::size_t frame = 1; frame <= kFrames; ++frame) {
            EXPECT_EQ(OrlixPC_RunCallback(), 0);
            EXPECT_EQ(rec().count(row.call), before + frame) << "frame " << frame;
        }
        EXPECT_EQ(reRequests, kFrames);
        // The answer the last frame's callback asked for is still delivered, after which none is left.
        rec().onCall(row.call, {});
        EXPECT_EQ(OrlixPC_RunCallback(), 0);
        EXPECT_EQ(rec().count(row.call), before + kFrames + 1);
        EXPECT_EQ(OrlixPC_RunCallback(), 0);
        EXPECT_EQ(rec().count(row.call), before + kFrames + 1);
    }
    EXPECT_TRUE(rec().snapshot().errors.empty());
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace exports_test
