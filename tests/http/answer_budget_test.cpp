// The answer budget on its own: where an answer waits, who leads when partial bodies fill it, that
// small answers keep their room beside large ones, and that a body's count follows it until it goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sdk/http/AnswerBody.h"
#include "sdk/http/AnswerBudget.h"

namespace {

using sdk::transport::AnswerBody;
using sdk::transport::AnswerBudget;
using Claim = AnswerBudget::Claim;

// Room for every size: 1000 - 300 - 5 * 10 = 650; room for small answers up to 700; the leader 300.
constexpr AnswerBudget::Limits kLimits{1000, 300, 10, 5};

// Answers that hold the room every size shares and the leader's reserve, until it goes.
struct Full {
    explicit Full(AnswerBudget& budget) : budget(budget) {
        EXPECT_TRUE(budget.take(large, 650));
        EXPECT_TRUE(budget.take(leader, 300));
        EXPECT_TRUE(leader.leads);
    }
    ~Full() {
        budget.giveBack(large);
        budget.giveBack(leader);
    }
    AnswerBudget& budget;
    Claim large, leader;
};

int g_roomMade = 0;
void countRoomMade() noexcept {
    ++g_roomMade;
}

class AnswerBudgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_roomMade = 0;
        budget.onRoomMade(countRoomMade);
    }
    AnswerBudget budget{kLimits};
};

TEST_F(AnswerBudgetTest, AnAnswerPastTheRoomLeadsAndTheNextWaitsUntilBytesComeBack) {
    Claim first, second, third;
    ASSERT_TRUE(budget.take(first, 600));
    // Past the room every size shares, with nobody leading: it leads, in the reserve.
    ASSERT_TRUE(budget.take(second, 100));
    EXPECT_TRUE(second.leads);
    ASSERT_TRUE(budget.take(second, 200));
    EXPECT_EQ(budget.held(), 900u);
    // Another past the room waits while the leader has the reserve.
    EXPECT_FALSE(budget.take(third, 60));
    EXPECT_TRUE(third.waits);
    EXPECT_EQ(budget.waiting(), 1u);
    EXPECT_EQ(third.held, 0u);
    EXPECT_EQ(g_roomMade, 0);

    // The first answer's handler returned: the waiting one is told once, however many bytes come back.
    budget.giveBack(first);
    EXPECT_EQ(g_roomMade, 1);
    ASSERT_TRUE(budget.take(third, 60));
    EXPECT_FALSE(third.waits);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.held(), 360u);
    budget.giveBack(second);
    budget.giveBack(third);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.peak(), 900u);
}

TEST_F(AnswerBudgetTest, TheWaitingAreToldOncePerLookAndWhenTheLeadComesFree) {
    Claim large, leader, waiting;
    ASSERT_TRUE(budget.take(large, 650));
    ASSERT_TRUE(budget.take(leader, 100));
    ASSERT_TRUE(leader.leads);
    ASSERT_FALSE(budget.take(waiting, 100));

    Claim smallOne, smallTwo;
    ASSERT_TRUE(budget.take(smallOne, 5));
    ASSERT_TRUE(budget.take(smallTwo, 5));
    budget.giveBack(smallOne);
    EXPECT_EQ(g_roomMade, 1);
    // Told already, and the transport has not looked yet.
    budget.giveBack(smallTwo);
    EXPECT_EQ(g_roomMade, 1);
    budget.roomSeen();
    EXPECT_FALSE(budget.take(waiting, 100));

    // The leader goes with nothing more than its lead: the waiting one may lead now.
    budget.giveBack(leader);
    EXPECT_EQ(g_roomMade, 2);
    ASSERT_TRUE(budget.take(waiting, 100));
    EXPECT_TRUE(waiting.leads);
    budget.giveBack(large);
    budget.giveBack(waiting);
    EXPECT_EQ(budget.held(), 0u);
}

TEST_F(AnswerBudgetTest, SmallAnswersKeepTheirRoomBesideLargeOnes) {
    struct Case {
        const char* what;
        std::size_t firstBytes;   // what the answer holds already
        std::size_t moreBytes;    // what it asks for
        bool taken;
    };
    // Large answers hold 650 and the leader its reserve: only small answers find room.
    const Case cases[] = {
        {"a small answer whole", 0, 10, true},
        {"the first bytes of a larger one", 0, 8, true},
        {"an answer past the small size", 0, 11, false},
        {"a small answer growing past it", 8, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnswerBudget budget{kLimits};
        {
            const Full full(budget);
            Claim claim;
            if (c.firstBytes > 0) {
                ASSERT_TRUE(budget.take(claim, c.firstBytes));
            }
            EXPECT_EQ(budget.take(claim, c.moreBytes), c.taken);
            budget.giveBack(claim);
        }
        EXPECT_EQ(budget.held(), 0u);
        EXPECT_EQ(budget.waiting(), 0u);
    }
}

TEST_F(AnswerBudgetTest, AnAnswerThatMustNotWaitIsCountedPastTheBound) {
    {
        Full full(budget);
        Claim handlerOwn;
        handlerOwn.mayWait = false;
        EXPECT_TRUE(budget.take(handlerOwn, 200));
        EXPECT_EQ(budget.held(), 1150u);
        // And what it holds keeps others waiting until it goes.
        budget.giveBack(full.large);
        Claim next;
        EXPECT_FALSE(budget.take(next, 600));
        budget.giveBack(handlerOwn);
        EXPECT_TRUE(budget.take(next, 600));
        budget.giveBack(next);
    }
    EXPECT_EQ(budget.held(), 0u);
}

// Partial bodies fill the budget between them, and no finished answer's handler gives anything back
// until its answer is whole: each round every unfinished answer asks for its next piece, one that
// finds no room waits, and a whole answer's bytes go back at the end of the round. However the sizes
// fall, the answers all finish, and the bound holds at every step.
TEST_F(AnswerBudgetTest, PartialBodiesThatFillTheBudgetAllFinish) {
    std::mt19937 random(20261216);
    for (int trial = 0; trial < 200; ++trial) {
        AnswerBudget partial{kLimits};
        struct Answer {
            Claim claim;
            std::size_t size = 0;
            bool done = false;
        };
        std::vector<Answer> answers(kLimits.answersAtOnce + 3);
        for (auto& answer : answers) answer.size = 1 + random() % kLimits.largestAnswer;
        std::size_t finished = 0;
        for (int round = 0; finished < answers.size(); ++round) {
            ASSERT_LT(round, 10000) << "answers stopped finishing in trial " << trial;
            std::vector<Answer*> whole;
            for (auto& answer : answers) {
                if (answer.done) continue;
                const std::size_t piece = std::min<std::size_t>(1 + random() % 40, answer.size - answer.claim.held);
                if (partial.take(answer.claim, piece) && answer.claim.held == answer.size) whole.push_back(&answer);
                ASSERT_LE(partial.held(), kLimits.bound);
            }
            for (Answer* answer : whole) {
                partial.giveBack(answer->claim);
                answer->done = true;
                ++finished;
            }
        }
        EXPECT_EQ(partial.held(), 0u);
        EXPECT_EQ(partial.waiting(), 0u);
    }
}

// ---------------------------------------------------------------------------------------------------

TEST(AnswerBody, CountsWhatItsTextTakesAndGivesItBackWhenItGoes) {
    AnswerBudget budget{{std::size_t{64} << 20, std::size_t{16} << 20, 1024, 4}};
    const std::string piece(1000, 'a');
    {
        AnswerBody body(budget);
        ASSERT_EQ(body.append(piece.data(), piece.size()), AnswerBody::Appended::yes);
        // Without an announced length the text grows in steps, each counted before it is taken.
        EXPECT_GE(body.counted(), body.size());
        EXPECT_EQ(budget.held(), body.counted());
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(body.append(piece.data(), piece.size()), AnswerBody::Appended::yes);
        EXPECT_EQ(body.size(), 3001000u);
        EXPECT_GE(body.counted(), body.size());
        // Pieces that double it, then 256 KiB at a time.
        EXPECT_LE(body.counted(), body.size() + (std::size_t{256} << 10));
        EXPECT_EQ(budget.held(), body.counted());

        // Moved into the handler's job, the text handed to the handler: still counted.
        AnswerBody moved(std::move(body));
        EXPECT_EQ(body.counted(), 0u);
        const std::string text = moved.take();
        EXPECT_EQ(text.size(), 3001000u);
        EXPECT_LE(text.capacity(), moved.counted()) << "the text took more memory than was counted";
        EXPECT_EQ(budget.held(), moved.counted());
        EXPECT_GT(budget.held(), 0u);
    }
    EXPECT_EQ(budget.held(), 0u);

    // An announced length is taken at its first byte, and no more.
    AnswerBody announced(budget);
    announced.expect(5000);
    ASSERT_EQ(announced.append(piece.data(), piece.size()), AnswerBody::Appended::yes);
    EXPECT_EQ(announced.counted(), 5000u);
    announced.clear();
    EXPECT_EQ(budget.held(), 0u);
}

// An answer without a length, in pieces of every size as curl hands them, waiting now and then for
// room: it is kept in the pieces it came in (never copied as it grows), each counted before it is
// made, and joined once into exactly its text.
TEST(AnswerBody, AnAnswerWithoutALengthIsKeptInPiecesAndJoinedOnce) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // Room for about 4 MiB of large answers, and a reserve of 4 MiB for the leader.
    AnswerBudget budget{{8 * kMiB, 4 * kMiB, 1024, 4}};
    std::mt19937 random(46);
    std::string source(3 * kMiB + 12345, '\0');
    for (auto& c : source) c = static_cast<char>('a' + random() % 26);

    // Another answer holds most of the room, and a third leads: the body fills what is left and waits.
    Claim other, leader;
    ASSERT_TRUE(budget.take(other, 3 * kMiB + kMiB / 2));
    ASSERT_TRUE(budget.take(leader, kMiB));
    ASSERT_TRUE(leader.leads);
    AnswerBody body(budget);
    std::size_t at = 0;
    int waits = 0;
    while (at < source.size()) {
        const std::size_t bytes = std::min<std::size_t>(1 + random() % 70000, source.size() - at);
        const std::size_t heldBefore = budget.held();
        const auto appended = body.append(source.data() + at, bytes);
        ASSERT_NE(appended, AnswerBody::Appended::noMemory);
        if (appended == AnswerBody::Appended::wait) {
            // Nothing kept, nothing counted: the same bytes come again once room was made.
            ++waits;
            EXPECT_EQ(body.size(), at);
            EXPECT_EQ(budget.held(), heldBefore);
            budget.giveBack(other);
            continue;
        }
        at += bytes;
        ASSERT_EQ(body.size(), at);
        ASSERT_GE(body.counted(), body.size());
        ASSERT_LE(body.counted(), body.size() + (std::size_t{256} << 10)) << "a piece larger than 256 KiB";
        ASSERT_LE(budget.held(), budget.limits().bound);
    }
    EXPECT_EQ(waits, 1);
    // Pieces that double the body up to 256 KiB, then 256 KiB each: none was replaced by a larger one.
    EXPECT_GE(body.pieces(), body.size() / (std::size_t{256} << 10));
    EXPECT_LE(body.pieces(), body.size() / (std::size_t{256} << 10) + 10);

    const std::size_t counted = body.counted();
    const std::string text = body.take();
    EXPECT_TRUE(text == source) << "the joined text differs from what came";
    EXPECT_LE(text.capacity(), counted) << "the joined text took more memory than was counted";
    EXPECT_EQ(budget.held(), counted + kMiB) << "the text's bytes stay counted until the body goes";
    body.clear();
    budget.giveBack(leader);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(AnswerBody, WaitsWithoutTakingAnythingWhenThereIsNoRoom) {
    AnswerBudget budget{kLimits};
    const Full full(budget);
    const std::string piece(40, 'b');
    AnswerBody body(budget);
    EXPECT_EQ(body.append(piece.data(), piece.size()), AnswerBody::Appended::wait);
    EXPECT_EQ(body.size(), 0u);
    EXPECT_EQ(budget.held(), 950u);
    EXPECT_EQ(budget.waiting(), 1u);
    // Released while waiting: its wait goes with it.
    body.clear();
    EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
