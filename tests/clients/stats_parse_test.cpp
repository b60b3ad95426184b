// The stats parsers and the reading rules every parser shares: presence, null, member types, checked
// numbers, UTF-8 narrow texts and wide texts, and texts that are never null.
#include <gtest/gtest.h>
// After gtest: the HTTP library defines a macro U that gtest's templates use as a name.
#include <cpprest/json.h>

#include <cstdint>
#include <cwchar>
#include <limits>
#include <string>

#include "sdk/http/PayloadReader.h"
#include "sdk/clients/StatsRest.h"
#include "tests/support/LogCapture.h"

namespace {

using sdk::StatsRest;
using orlix::test::LogCapture;
using Sev = sdk::log::Severity;

// Malformed text throws here, before a stats parser is reached; the lone surrogate check below
// relies on that.
web::json::value json(const std::string& text) { return web::json::value::parse(text); }

// The service id is a wide text and the stat id a narrow one, hence the different literals. The
// log line shows both as narrow text.
TEST(StatsParseTest, GetStatReadsAllFiveMembers) {
    LogCapture log;
    const auto result = StatsRest::_parseGetStat(json(
        R"({"stats_full_id":{"service_id":"mygame","stats_id":"kills"},"member_no":5000000000,)"
        R"("current_value":-42,"updated_at":1700000000123})"));
    const OrlixPCStat& stat = result.get();
    EXPECT_STREQ(stat.statFullId.serviceId, L"mygame");
    EXPECT_STREQ(stat.statFullId.statId, "kills");
    EXPECT_EQ(std::uint64_t{stat.memberNo}, 5000000000u);  // above 2^32: all digits kept
    EXPECT_EQ(stat.currentValue, -42);
    EXPECT_EQ(std::uint64_t{stat.updatedAt}, 1700000000123u);
    EXPECT_TRUE(log.has(Sev::debug,
                        "    <OrlixPCStat> stats_full_id.service_id: mygame, stats_full_id.stats_id: kills"
                        ", member_no: 5000000000, current_value: -42, updated_at: 1700000000123"))
        << log.all();
}

TEST(StatsParseTest, AnEmptyObjectGivesZerosAndEmptyTextsNeverNull) {
    // The payloads move the gap inwards: no members, null members, an empty inner object, then
    // null texts inside it. Each must read the same as a missing member.
    for (const char* payload : {R"({})", R"({"stats_full_id":null,"member_no":null,"current_value":null})",
                                R"({"stats_full_id":{}})", R"({"stats_full_id":{"service_id":null,"stats_id":null}})"}) {
        SCOPED_TRACE(payload);
        const auto result = StatsRest::_parseGetStat(json(payload));
        const OrlixPCStat& stat = result.get();
        // EXPECT_STREQ treats a null pointer and "" as different, but asserting first names a null
        // text as the failure and ends the test there.
        ASSERT_NE(stat.statFullId.serviceId, nullptr);
        ASSERT_NE(stat.statFullId.statId, nullptr);
        EXPECT_STREQ(stat.statFullId.serviceId, L"");
        EXPECT_STREQ(stat.statFullId.statId, "");
        EXPECT_EQ(std::uint64_t{stat.memberNo}, 0u);
        EXPECT_EQ(stat.currentValue, 0);
        EXPECT_EQ(std::uint64_t{stat.updatedAt}, 0u);
    }
}

// Fractions are cut towards zero, so -3.7 gives -3 and not -4. Out-of-range values stop at the
// nearest limit: 4294967297 is 2^32 + 1, which would wrap to 1 in 32 bits but must give
// 2147483647.
TEST(StatsParseTest, NumbersAreTruncatedInRangeAndSaturatedOutside) {
    const struct {
        // The members of a JSON object without the braces, which the loop adds. A member left out
        // of a row is expected to read as 0.
        const char* members;
        std::int32_t currentValue;
        // Unsigned, so the lower limit is 0: -5 gives 0 rather than a huge wrapped number. The
        // largest 64-bit value is kept exactly, and the longer number in the table stops at it.
        std::uint64_t memberNo;
        // Limited as a signed 64-bit number although compared as unsigned. So 1e300 gives 2^63 -
        // 1, not 2^64 - 1, and -1e300 gives the signed minimum, which reads as 2^63 after the
        // cast.
        std::uint64_t updatedAt;
    } cases[] = {
        {R"("current_value":12.9,"member_no":7.99,"updated_at":1700000000123.9)", 12, 7, 1700000000123u},
        {R"("current_value":-3.7)", -3, 0, 0},
        {R"("current_value":4294967297)", std::numeric_limits<std::int32_t>::max(), 0, 0},
        {R"("current_value":-4294967297)", std::numeric_limits<std::int32_t>::min(), 0, 0},
        {R"("current_value":1e300,"member_no":1e300,"updated_at":1e300)", std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::uint64_t>::max(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
        {R"("current_value":-1e300,"member_no":-5,"updated_at":-1e300)", std::numeric_limits<std::int32_t>::min(), 0,
         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min())},
        {R"("member_no":18446744073709551615)", 0, std::numeric_limits<std::uint64_t>::max(), 0},
        {R"("member_no":99999999999999999999999)", 0, std::numeric_limits<std::uint64_t>::max(), 0},
        // A number member holding another type leaves the field at 0 and the answer stands.
        {R"("current_value":"5","member_no":true,"updated_at":{})", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const auto result = StatsRest::_parseGetStat(json(std::string("{") + c.members + "}"));
        EXPECT_EQ(result.get().currentValue, c.currentValue);
        EXPECT_EQ(std::uint64_t{result.get().memberNo}, c.memberNo);
        EXPECT_EQ(std::uint64_t{result.get().updatedAt}, c.updatedAt);
    }
}

TEST(StatsParseTest, TextsAreUtf8NarrowAndWideWithoutLoss) {
    // U+00E9, U+AC00 and U+1F600: narrowing unit by unit would corrupt all three.
    const auto result = StatsRest::_parseGetStat(
        json("{\"stats_full_id\":{\"service_id\":\"caf\xC3\xA9 \xEA\xB0\x80\",\"stats_id\":\"caf\xC3\xA9 \xEA\xB0\x80 "
             "\xF0\x9F\x98\x80\"}}"));
    // The narrow text must come back byte for byte, including the four-byte character.
    EXPECT_STREQ(result.get().statFullId.statId, "caf\xC3\xA9 \xEA\xB0\x80 \xF0\x9F\x98\x80");
    // The wide text holds one unit for each of these characters, not one for each UTF-8 byte.
    EXPECT_STREQ(result.get().statFullId.serviceId, L"caf\u00E9 \uAC00");

    // An escaped lone surrogate is not a character: the JSON reader refuses it, so such an answer
    // fails as a whole rather than handing the game invalid UTF-8.
    EXPECT_ANY_THROW(json(R"({"stats_full_id":{"stats_id":"a\ud800b"}})"));
}

// Texts and objects are stricter than numbers: a number member of the wrong type reads as 0, while
// these make the whole parse throw. Null is not a wrong type here and reads as empty.
TEST(StatsParseTest, ATextOrObjectMemberOfTheWrongTypeFailsTheAnswer) {
    for (const char* payload : {R"({"stats_full_id":"mygame.kills"})", R"({"stats_full_id":[1]})",
                                R"({"stats_full_id":{"service_id":"g","stats_id":5}})",
                                R"({"stats_full_id":{"service_id":true}})"}) {
        SCOPED_TRACE(payload);
        // The texts made before the failure are freed (the sanitizer build checks it).
        EXPECT_ANY_THROW(StatsRest::_parseGetStat(json(payload)));
    }
}

TEST(StatsParseTest, SetStatReadsItsThreeMembers) {
    LogCapture log;
    auto result = StatsRest::_parseSetStat(json(R"({"current_value":25,"updated":true,"error_message":"ok \u00e9"})"));
    EXPECT_EQ(result.get().currentValue, 25);
    EXPECT_TRUE(result.get().updated);
    // The payload spells the character as a JSON escape, so this also checks that escapes are
    // decoded into UTF-8.
    EXPECT_STREQ(result.get().errorMessage, "ok \xC3\xA9");
    EXPECT_TRUE(log.has(
        Sev::debug, "    <OrlixPCStatValue> current_value: 25, updated: true, error_message: ok \xC3\xA9"))
        << log.all();

    // "updated" counts only as a JSON boolean; a missing message is an allocated empty text.
    result = StatsRest::_parseSetStat(json(R"({"current_value":3,"updated":"true"})"));
    // The wrongly typed "updated" does not spoil its neighbour: the value is still read.
    EXPECT_EQ(result.get().currentValue, 3);
    EXPECT_FALSE(result.get().updated);
    ASSERT_NE(result.get().errorMessage, nullptr);
    EXPECT_STREQ(result.get().errorMessage, "");

    // The number 1 is not taken as true, and a null message reads like a missing one.
    result = StatsRest::_parseSetStat(json(R"({"updated":1,"error_message":null})"));
    EXPECT_FALSE(result.get().updated);
    EXPECT_STREQ(result.get().errorMessage, "");

    // A number is not converted to the text "404"; the parse throws.
    EXPECT_ANY_THROW(StatsRest::_parseSetStat(json(R"({"error_message":404})")));
}

TEST(PayloadReaderTest, ReadsEveryWidthAndTreatsNonObjectsAsEmpty) {
    const auto value = json(R"({"a":70000,"b":-70000,"c":2.5,"d":true,"e":"x","o":{"n":1}})");
    const sdk::PayloadReader reader(value);
    // 70000 lies above the 16-bit maximum and must give 32767; plain truncation would give 4464.
    EXPECT_EQ(reader.int16("a"), std::numeric_limits<std::int16_t>::max());
    EXPECT_EQ(reader.int16("b"), std::numeric_limits<std::int16_t>::min());
    // A negative number read as unsigned stops at 0.
    EXPECT_EQ(reader.uint32("b"), 0u);
    EXPECT_EQ(reader.int64("a"), 70000);
    EXPECT_DOUBLE_EQ(reader.number("c"), 2.5);
    // A text read as a number gives 0 and does not throw.
    EXPECT_DOUBLE_EQ(reader.number("e"), 0.0);
    EXPECT_TRUE(reader.boolean("d"));
    EXPECT_TRUE(reader.has("o"));
    EXPECT_FALSE(reader.has("zz"));
    EXPECT_EQ(reader.object("o").int32("n"), 1);
    // A missing object acts as an empty one, so nested reads can be chained without asking has
    // first and end in the default values.
    EXPECT_EQ(reader.object("missing").int32("n"), 0);
    EXPECT_EQ(reader.object("missing").text("n"), "");
    // The member exists but holds a number, so reading it as an object throws; only a missing or
    // null object counts as empty.
    EXPECT_ANY_THROW(reader.object("a"));

    const auto array = json("[1,2]");
    const sdk::PayloadReader fromArray(array);
    // "0" is looked up as a member name, not as an array index, so an array at the top level has
    // no members and its texts read as empty.
    EXPECT_FALSE(fromArray.has("0"));
    EXPECT_EQ(fromArray.text("x"), "");
}

}  // namespace
