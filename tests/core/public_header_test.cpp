// The public records must be laid out bit for bit as the library and every game expect, in C and in
// C++, whatever packing the includer has in effect.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "OrlixPCSDK.h"
#include "public_header_layout.h"

// A table filled by a source file that includes the public header under a 1-byte packing. The
// definition says extern as well, because a const object at namespace scope is otherwise private
// to its file in C++.
extern const OrlixLayoutEntry orlixPack1Layout[];
extern const std::size_t orlixPack1LayoutCount;

// The expected sizes and offsets assume 8-byte pointers, so on another target the build stops here
// with a clear reason, ahead of a long list of mismatches.
static_assert(sizeof(void*) == 8, "the layout table is that of 64-bit targets");

// The three macros turn each entry of the table into a compile-time check, so a wrong layout in
// this file's own view of the header never gets as far as running. The definitions must come
// before the include and are removed after it, since the table takes its meaning from them.
#define ORLIX_RECORD(type, size) static_assert(sizeof(type) == (size), #type " size");
#define ORLIX_FIELD(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field);
#define ORLIX_NESTED(type, outer, inner, off) \
    static_assert(offsetof(type, outer.inner) == (off), #type "." #outer "." #inner);
#include "PublicRecordLayout.def"
#undef ORLIX_RECORD
#undef ORLIX_FIELD
#undef ORLIX_NESTED

namespace {

// Compares a table measured by another compilation with the expected numbers, and names the
// record, the field and the way it was compiled when they differ.
void expectLayout(const char* compiledAs, const OrlixLayoutEntry* entries, std::size_t count) {
    // A table that came out empty or cut short would pass the loop without checking anything, so a
    // minimum size is required first.
    ASSERT_GT(count, 200u);
    for (std::size_t i = 0; i < count; ++i) {
        const OrlixLayoutEntry& e = entries[i];
        // An empty field name marks an entry for the whole record, reported as "OrlixPCStat size";
        // other entries read as record, dot, field.
        const std::string what = std::string(e.record) + (*e.field ? std::string(".") + e.field : " size");
        EXPECT_EQ(e.actual, e.expected) << what << " as compiled " << compiledAs;
    }
}

}  // namespace

TEST(CorePublicHeader, LayoutInC99MatchesTheTable) {
    expectLayout("as C99", orlix_c_layout, orlix_c_layout_count);
}

TEST(CorePublicHeader, LayoutUnderTheIncludersPackingMatchesTheTable) {
    expectLayout("under #pragma pack(1)", orlixPack1Layout, orlixPack1LayoutCount);
}

TEST(CorePublicHeader, ConfigAndCallbackTableKeepNaturalAlignment) {
    EXPECT_EQ(alignof(OrlixPCConfig), alignof(void*));
    EXPECT_EQ(alignof(OrlixPCCallback), alignof(void*));
    // The table is 24 pointers with no gaps, or 192 bytes with 8-byte pointers. Adding or removing
    // a callback changes this size, and with it what games were built against.
    EXPECT_EQ(sizeof(OrlixPCCallback), 24 * sizeof(void*));
}

TEST(CorePublicHeader, OtherRecordsAreAlignedOnAtMostFourBytes) {
    EXPECT_EQ(alignof(OrlixPCError), 4u);
    EXPECT_EQ(alignof(OrlixPCStat), 4u);
    EXPECT_EQ(alignof(OrlixPCUser), 4u);
    EXPECT_EQ(alignof(OrlixPCAchievement), 4u);
    EXPECT_EQ(alignof(OrlixPCProduct), 4u);
    EXPECT_EQ(alignof(OrlixPCOrderProduct), 4u);
    EXPECT_EQ(alignof(OrlixPCInventoryItem), 4u);
    EXPECT_EQ(alignof(OrlixPCTraceHint), 4u);
    EXPECT_EQ(alignof(OrlixPCAddInResult), 4u);
    EXPECT_EQ(alignof(OrlixPCVerifyPurchaseResult), 4u);
    // An array element follows the previous one without padding.
    OrlixPCInventoryItem items[2];
    // The number 52 is a multiple of 4 but not of 8. With 8-byte alignment the element would be
    // padded to 56, so the distance shows that the packing holds in arrays too.
    EXPECT_EQ(reinterpret_cast<char*>(&items[1]) - reinterpret_cast<char*>(&items[0]), 52);
}

// The C side clears the table and sets four entries, so those four must be found in their places
// here and the entries it left alone must read as null.
TEST(CorePublicHeader, CallbackTableFilledByCIsReadByCpp) {
    OrlixPCCallback table;
    orlix_c_fill_callbacks(&table);
    EXPECT_NE(table.OnError, nullptr);
    EXPECT_NE(table.OnInitComplete, nullptr);
    EXPECT_NE(table.OnGetRank, nullptr);
    EXPECT_NE(table.OnConfirmPurchase, nullptr);
    EXPECT_EQ(table.Reserved, nullptr);
    EXPECT_EQ(table.OnGetStat, nullptr);
    EXPECT_EQ(table.OnFetchInventory, nullptr);
    OrlixPCError error{ORLIX_PC_FUNC_GET_STAT, ORLIX_PC_RESULT_STAT_HTTP_ERROR, "m", 404};
    table.OnError(error);  // callable with a record passed by value
}

TEST(CorePublicHeader, ValuesOfInitStateAndSampleCodes) {
    EXPECT_EQ(ORLIX_PC_INIT_STATE_NONE, 0);
    EXPECT_EQ(ORLIX_PC_INIT_STATE_INITIALIZING, 1);
    EXPECT_EQ(ORLIX_PC_INIT_STATE_FAILED, 2);
    EXPECT_EQ(ORLIX_PC_INIT_STATE_INITIALIZED, 3);
    EXPECT_EQ(ORLIX_PC_FUNC_GET_COMMUNITY_POPUP, 1006);
    EXPECT_EQ(ORLIX_PC_RESULT_GAME_RESPONSE_ERROR, 10155);
    // The enum is a field of records passed between library and game, so its width is part of the
    // layout.
    EXPECT_EQ(sizeof(OrlixPCResult), 4u);
}
