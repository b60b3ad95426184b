// Which requests of one order key may start: writes one after another, each once the one before
// ended (however it ended: the transport tells every end alike); reads once every earlier write ended;
// nothing else waits. A key is the resource the service reads in it, however it is spelt.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/http/RequestOrder.h"

namespace {

using sdk::OrderRole;
using sdk::transport::RequestOrder;
using Ticket = RequestOrder::Ticket;

constexpr OrderRole kRead = OrderRole::read;
constexpr OrderRole kWrite = OrderRole::write;

// Which of the tickets may start, as a text of 0 and 1 (the first ticket leftmost).
std::string mayStart(const RequestOrder& order, const std::vector<Ticket*>& tickets) {
    std::string out;
    for (const Ticket* ticket : tickets) out += order.mayStart(*ticket) ? '1' : '0';
    return out;
}

// Each end names the write it lets go, the one that waited for it: the transport counts that write's
// time from then.
TEST(RequestOrder, WritesOfAKeyStartOneAfterAnotherEachOnceTheOneBeforeEnded) {
    RequestOrder order;
    Ticket w1 = order.enter("k", kWrite);
    Ticket w2 = order.enter("k", kWrite);
    Ticket w3 = order.enter("k", kWrite);
    const std::uint64_t second = w2.number();
    const std::uint64_t third = w3.number();
    EXPECT_NE(second, 0u);
    EXPECT_EQ(mayStart(order, {&w1, &w2, &w3}), "100");
    EXPECT_EQ(order.ended(w1), second);
    EXPECT_EQ(mayStart(order, {&w2, &w3}), "10");
    EXPECT_EQ(order.ended(w1), 0u);  // told again: nothing more
    EXPECT_EQ(mayStart(order, {&w2, &w3}), "10");
    EXPECT_EQ(order.ended(w2), third);
    EXPECT_EQ(mayStart(order, {&w3}), "1");
    EXPECT_EQ(order.ended(w3), 0u);
    EXPECT_EQ(order.pendingKeys(), 0u);
}

// A write told the one just before it when that one waits too (the transport has the later take its
// place); none for the one that may start, the one right behind it, a read, or another key's write.
TEST(RequestOrder, AWriteIsToldTheWriteWaitingJustBeforeIt) {
    RequestOrder order;
    Ticket w1 = order.enter("k", kWrite);
    Ticket w2 = order.enter("k", kWrite);
    Ticket r = order.enter("k", kRead);
    Ticket w3 = order.enter("k", kWrite);
    Ticket other = order.enter("j", kWrite);
    EXPECT_EQ(order.waitingBefore(w1), 0u);
    EXPECT_EQ(order.waitingBefore(w2), 0u);
    EXPECT_EQ(order.waitingBefore(r), 0u);
    EXPECT_EQ(order.waitingBefore(w3), w2.number());
    EXPECT_EQ(order.waitingBefore(other), 0u);
    // Once the first ended, the second may start: the third waits right behind it.
    (void)order.ended(w1);
    EXPECT_EQ(order.waitingBefore(w3), 0u);
    for (Ticket* ticket : {&w2, &r, &w3, &other}) (void)order.ended(*ticket);
    EXPECT_EQ(order.pendingKeys(), 0u);
}

// One that ends out of turn (dropped while it waited: its caller gave up, its session ended) lets
// nobody go: the write after it waits on for the one before it.
TEST(RequestOrder, AWriteThatEndsWhileItWaitsLetsNobodyGo) {
    RequestOrder order;
    Ticket w1 = order.enter("k", kWrite);
    Ticket w2 = order.enter("k", kWrite);
    Ticket w3 = order.enter("k", kWrite);
    const std::uint64_t third = w3.number();
    EXPECT_EQ(order.ended(w2), 0u);
    EXPECT_EQ(mayStart(order, {&w1, &w3}), "10");
    EXPECT_EQ(order.ended(w1), third);
    EXPECT_EQ(mayStart(order, {&w3}), "1");
    // The last one dropped while it waited: the key is forgotten all the same.
    Ticket w4 = order.enter("k", kWrite);
    EXPECT_EQ(order.ended(w4), 0u);
    EXPECT_EQ(order.ended(w3), 0u);
    EXPECT_EQ(order.pendingKeys(), 0u);
}

TEST(RequestOrder, AReadWaitsForEveryEarlierWriteToEndAndForNothingElse) {
    RequestOrder order;
    Ticket w1 = order.enter("k", kWrite);
    Ticket r1 = order.enter("k", kRead);
    Ticket w2 = order.enter("k", kWrite);
    Ticket r2 = order.enter("k", kRead);
    Ticket r3 = order.enter("k", kRead);
    EXPECT_TRUE(r1);
    EXPECT_EQ(mayStart(order, {&w1, &r1, &w2, &r2, &r3}), "10000");
    // A write lets go the next write, never a read: a read takes no part in the writes' chain.
    EXPECT_EQ(order.ended(w1), w2.number());
    // The first read no longer waits; the later ones wait for the second write, not for the read.
    EXPECT_EQ(mayStart(order, {&r1, &w2, &r2, &r3}), "1100");
    EXPECT_EQ(order.ended(w2), 0u);
    EXPECT_EQ(mayStart(order, {&r1, &r2, &r3}), "111");
    EXPECT_EQ(order.pendingKeys(), 0u);
    for (Ticket* read : {&r1, &r2, &r3}) order.ended(*read);
}

TEST(RequestOrder, ReadsWithoutAnEarlierWriteAndOtherKeysNeverWait) {
    RequestOrder order;
    struct Case {
        const char* what;
        std::string key;
        OrderRole role;
    };
    // While a write of "k" waits to be sent.
    Ticket first = order.enter("k", kWrite);
    Ticket held = order.enter("k", kWrite);
    const Case cases[] = {
        {"no key", "", kWrite},
        {"a read of no key", "", kRead},
        {"a write of another key", "j", kWrite},
        {"a read of another key", "other", kRead},
        {"a key that only starts alike", "k2", kWrite},
    };
    for (const Case& c : cases) {
        Ticket ticket = order.enter(c.key, c.role);
        EXPECT_TRUE(order.mayStart(ticket)) << c.what;
        order.ended(ticket);
    }
    EXPECT_FALSE(order.mayStart(held));

    // A read made before any write of its key waits for nothing, and the write made after it waits
    // for no read.
    Ticket read = order.enter("r", kRead);
    EXPECT_FALSE(read);
    Ticket write = order.enter("r", kWrite);
    EXPECT_EQ(mayStart(order, {&read, &write}), "11");
    order.ended(write);
    order.ended(first);
    order.ended(held);
    EXPECT_EQ(order.pendingKeys(), 0u);
}

TEST(RequestOrder, AKeyIsForgottenOnceItsWritesEndedAndAReadWaitsOnlyForWhatCameBefore) {
    RequestOrder order;
    Ticket w1 = order.enter("k", kWrite);
    Ticket r1 = order.enter("k", kRead);
    EXPECT_EQ(order.pendingKeys(), 1u);
    order.ended(w1);
    EXPECT_FALSE(w1);
    EXPECT_EQ(order.pendingKeys(), 0u);
    // A new write of the key is not the first read's concern; the read after it waits for it.
    Ticket w2 = order.enter("k", kWrite);
    Ticket r2 = order.enter("k", kRead);
    EXPECT_EQ(mayStart(order, {&r1, &w2, &r2}), "110");
    order.ended(w1);  // ended twice: nothing more
    EXPECT_EQ(mayStart(order, {&r1, &w2, &r2}), "110");
    order.ended(w2);
    EXPECT_EQ(mayStart(order, {&r2}), "1");
    EXPECT_EQ(order.pendingKeys(), 0u);
}

// A key is taken as the service reads it: as the transport sends it (encoded), with escapes of
// letters, digits and "-._~" read as those characters and the digits of the others in one case.
TEST(RequestOrder, AKeyIsTheUrlAsItsServiceReadsIt) {
    const std::string base = "http://127.0.0.1:9/stats/v2.0/service/mygame/member/1001/";
    struct Case {
        std::string given;
        std::string key;
    };
    const Case cases[] = {
        {base + "kills", base + "kills"},
        {base + "kil%6Cs", base + "kills"},
        {base + "kil%6cs", base + "kills"},
        {base + "%6B%69%6C%6C%73", base + "kills"},
        {base + "x y", base + "x%20y"},
        {base + "x%20y", base + "x%20y"},
        {base + "\xc3\xa9t\xc3\xa9", base + "%C3%A9t%C3%A9"},
        {base + "%c3%a9t%C3%a9", base + "%C3%A9t%C3%A9"},
        {base + "a%2fb", base + "a%2Fb"},
        {base + "a%7E%2D%2E%5F", base + "a~-._"},
        // A '%' that starts no escape is sent encoded, and read so.
        {base + "100%", base + "100%25"},
    };
    for (const Case& c : cases) EXPECT_EQ(RequestOrder::keyOf(c.given), c.key) << c.given;
    // What the service reads as another resource stays another key.
    EXPECT_NE(RequestOrder::keyOf(base + "a%2Fb"), RequestOrder::keyOf(base + "a/b"));
    EXPECT_NE(RequestOrder::keyOf(base + "a%3Fb"), RequestOrder::keyOf(base + "a?b"));
    EXPECT_NE(RequestOrder::keyOf(base + "Kills"), RequestOrder::keyOf(base + "kills"));
}

// Two spellings of one stat are one key: a read of "kil%6Cs" waits for the write of "kills", and the
// write of "x%20y" waits for the one of "x y" to end.
TEST(RequestOrder, TwoSpellingsOfOneResourceAreOrderedAsOne) {
    const std::string base = "http://127.0.0.1:9/stats/v2.0/service/mygame/member/1001/";
    RequestOrder order;
    Ticket write = order.enter(base + "kills", kWrite);
    Ticket read = order.enter(base + "kil%6Cs", kRead);
    Ticket w1 = order.enter(base + "x y", kWrite);
    Ticket w2 = order.enter(base + "x%20y", kWrite);
    EXPECT_TRUE(read);
    EXPECT_EQ(order.pendingKeys(), 2u);
    EXPECT_EQ(mayStart(order, {&write, &read, &w1, &w2}), "1010");
    EXPECT_EQ(order.ended(w1), w2.number());
    EXPECT_EQ(mayStart(order, {&read, &w2}), "01");
    order.ended(write);
    EXPECT_EQ(mayStart(order, {&read}), "1");
    for (Ticket* t : {&read, &w1, &w2}) order.ended(*t);
    EXPECT_EQ(order.pendingKeys(), 0u);
}

}  // namespace
