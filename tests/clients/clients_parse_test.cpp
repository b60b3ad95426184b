// The achievement and rank parsers and the custom event's JSON: every member read by the shared
// rules, texts never null, narrow texts UTF-8 and wide texts with every code point, and a failure
// part-way that leaves nothing behind (the sanitizer build checks that each allocation is freed once).
#include <gtest/gtest.h>
// After gtest: the HTTP library defines a macro U that gtest's templates use as a name.
#include <cpprest/json.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "sdk/clients/AchievementRest.h"
#include "sdk/clients/CustomLogRest.h"
#include "sdk/clients/LeaderboardRest.h"
#include "tests/support/LogCapture.h"

namespace {

using orlix::test::LogCapture;
using sdk::AchievementRest;
using sdk::LeaderboardRest;
using Sev = sdk::log::Severity;

// parse throws json_exception on malformed text, the same type the parsers raise for a member of
// the wrong type. Payloads in the throwing tests must therefore be well-formed JSON, or a typo
// would satisfy the expectation before the parser ran.
web::json::value json(const std::string& text) { return web::json::value::parse(text); }

// Checks the record that absent data must produce: eight texts that are present but empty, and two
// zero numbers. It returns void because the ASSERT macros need that; a failed one leaves only this
// helper, and the calling test goes on.
void expectEmptyAchievement(const OrlixPCAchievement& a) {
    // Copied out first: the record is packed, and a reference to its misaligned pointer fields is not
    // allowed.
    const char* valueOperation = a.condition.valueOperation;
    const char* type = a.condition.type;
    ASSERT_NE(a.achievementId, nullptr);
    ASSERT_NE(a.name, nullptr);
    ASSERT_NE(a.description, nullptr);
    ASSERT_NE(a.defaultImage, nullptr);
    ASSERT_NE(a.achievedImage, nullptr);
    ASSERT_NE(valueOperation, nullptr);
    ASSERT_NE(type, nullptr);
    ASSERT_NE(a.status, nullptr);
    EXPECT_STREQ(a.achievementId, "");
    EXPECT_STREQ(a.name, L"");
    EXPECT_STREQ(a.description, L"");
    EXPECT_STREQ(a.defaultImage, L"");
    EXPECT_STREQ(a.achievedImage, L"");
    // EXPECT_STREQ takes its pointers by value, so the packed fields can be passed directly here,
    // while ASSERT_NE binds references and needs the copies.
    EXPECT_STREQ(a.condition.valueOperation, "");
    EXPECT_STREQ(a.condition.type, "");
    EXPECT_STREQ(a.status, "");
    EXPECT_EQ(a.condition.goalValue, 0);
    EXPECT_EQ(a.value, 0);
}

const char* kFull =
    R"({"achievement_id":"caf\u00e9","name":"Gr\u00fcn \ud83d\ude00","description":"d","default_image":"a.png",)"
    R"("achieved_image":"b.png","condition":{"goal_value":10,"value_operation":">=","type":"count"},)"
    R"("value":7,"status":"ACHIEVED"})";

TEST(AchievementParseTest, ReadsEveryMemberWithUtf8NarrowAndFullWideTexts) {
    LogCapture log;
    // The result stays in a named local because it owns the texts that the record points at; they
    // must live until the last check.
    const auto result = AchievementRest::_parseGetAchievement(json(kFull));
    const OrlixPCAchievement& a = result.get();
    // Narrow texts are UTF-8, never cut to the low byte of each unit.
    EXPECT_STREQ(a.achievementId, "caf\xC3\xA9");
    // A character beyond 16 bits is one wide character, whole.
    EXPECT_EQ(std::wstring(a.name), std::wstring(L"Gr\u00fcn ") + static_cast<wchar_t>(0x1F600));
    EXPECT_STREQ(a.description, L"d");
    EXPECT_STREQ(a.defaultImage, L"a.png");
    EXPECT_STREQ(a.achievedImage, L"b.png");
    EXPECT_EQ(a.condition.goalValue, 10);
    EXPECT_STREQ(a.condition.valueOperation, ">=");
    EXPECT_STREQ(a.condition.type, "count");
    EXPECT_EQ(a.value, 7);
    EXPECT_STREQ(a.status, "ACHIEVED");
    // The log line is narrow, so the wide name has to come back as UTF-8: U+00FC as two bytes and
    // U+1F600 as four.
    EXPECT_TRUE(
        log.has(Sev::debug,
                "    <OrlixPCAchievement> achievement_id: caf\xC3\xA9, name: Gr\xC3\xBCn \xF0\x9F\x98\x80"
                ", description: d, default_image: a.png, achieved_image: b.png, condition.goal_value: 10"
                ", condition.value_operation: >=, condition.type: count, value: 7, status: ACHIEVED"))
        << log.all();
}

// Absent and null members both read as empty. A number of the wrong type is tolerated too: the
// text "5" gives 0, not 5. Texts are stricter, as the next test shows.
TEST(AchievementParseTest, MissingNullAndMistypedNumbersGiveEmptyTextsAndZeros) {
    expectEmptyAchievement(AchievementRest::_parseGetAchievement(json("{}")).get());
    expectEmptyAchievement(AchievementRest::_parseGetAchievement(
                               json(R"({"achievement_id":null,"name":null,"condition":null,"value":"5"})"))
                               .get());

    // A condition without goal_value still reads its texts; numbers truncate and saturate.
    const auto partial = AchievementRest::_parseGetAchievement(
        json(R"({"condition":{"value_operation":"<","type":"t"},"value":2.9})"));
    EXPECT_EQ(partial.get().condition.goalValue, 0);
    EXPECT_STREQ(partial.get().condition.valueOperation, "<");
    EXPECT_STREQ(partial.get().condition.type, "t");
    EXPECT_EQ(partial.get().value, 2);
    const auto big = AchievementRest::_parseGetAchievement(
        json(R"({"condition":{"goal_value":2.9},"value":-99999999999})"));
    // The fraction is dropped, not rounded, so 2.9 gives 2.
    EXPECT_EQ(big.get().condition.goalValue, 2);
    // -99999999999 lies below the int range and stops at -2147483648 instead of wrapping.
    EXPECT_EQ(big.get().value, std::numeric_limits<int>::min());
}

// Only a missing or null text becomes empty. A number, boolean, array or object where a text
// belongs throws, and so does a condition that is a text instead of an object.
TEST(AchievementParseTest, AMemberOfTheWrongTypeFailsTheWholeAnswer) {
    // Each fails after some texts were made; they are freed on the way out.
    for (const char* payload : {R"({"achievement_id":"a","name":"n","condition":"x"})",
                                R"({"achievement_id":"a","name":5})",
                                R"({"achievement_id":"a","condition":{"goal_value":1,"type":true}})",
                                R"({"achievement_id":"a","status":["s"]})"}) {
        // Names the payload in the failure message, since all rounds of the loop share the same
        // expectation line.
        SCOPED_TRACE(payload);
        EXPECT_THROW(AchievementRest::_parseGetAchievement(json(payload)), web::json::json_exception);
    }
}

TEST(AchievementParseTest, AllAchievementsKeepTheirOrderAndReadNonObjectsAsEmpty) {
    LogCapture log;
    const auto empty = AchievementRest::_parseGetAllAchievement(json("[]"));
    EXPECT_EQ(empty.get().count, 0);
    // An empty list has a null items pointer, so callers must go by count before they index.
    EXPECT_EQ(empty.get().items, nullptr);
    EXPECT_TRUE(log.has(Sev::debug, "    achievement size 0")) << log.all();

    // The bare 5 in the middle still takes a slot. The result has three records, with the empty
    // one at index 1 and "b" at index 2, so positions match the answer's array.
    const auto list = AchievementRest::_parseGetAllAchievement(
        json(std::string("[") + kFull + R"(,5,{"achievement_id":"b","value":3}])"));
    ASSERT_EQ(list.get().count, 3);
    ASSERT_NE(list.get().items, nullptr);
    EXPECT_STREQ(list.get().items[0].achievementId, "caf\xC3\xA9");
    EXPECT_EQ(list.get().items[0].condition.goalValue, 10);
    expectEmptyAchievement(list.get().items[1]);
    EXPECT_STREQ(list.get().items[2].achievementId, "b");
    EXPECT_EQ(list.get().items[2].value, 3);
    EXPECT_TRUE(log.has(Sev::debug, "    achievement size 3")) << log.all();
    // One line per achievement.
    EXPECT_TRUE(log.hasPrefix("    <OrlixPCAchievement> (Index: 2) achievement_id: b, name: ")) << log.all();

    // A bad element anywhere fails the whole list; the records read before it are freed.
    EXPECT_THROW(AchievementRest::_parseGetAllAchievement(
                     json(std::string("[") + kFull + "," + kFull + R"(,{"name":{}}])")),
                 web::json::json_exception);
}

// The second user_id is 2^64 - 1, the largest value the field can hold, and it must arrive exact.
// Ids travel as text because a double cannot hold every integer of that size.
TEST(RankParseTest, ReadsEveryMemberOfEveryEntry) {
    LogCapture log;
    const auto parsed = LeaderboardRest::_parseGetRank(json(
        R"({"total_count":57,"list":[{"user_id":"100","score":-5,"rank":3},)"
        R"({"user_id":"18446744073709551615","score":2.9,"rank":2.9,"user_name":"\ud83d\ude00 B","profile_image":"p.png"},)"
        R"(7]})"));
    EXPECT_TRUE(parsed.success);
    const sdk::RankList& list = parsed.ranks.get();
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(list.totalCount, 57u);
    EXPECT_EQ(list.items[0].memberNo, 100u);
    EXPECT_EQ(list.items[0].score, -5);
    EXPECT_EQ(list.items[0].rank, 3);
    ASSERT_NE(list.items[0].nickname, nullptr);
    ASSERT_NE(list.items[0].profileImage, nullptr);
    EXPECT_STREQ(list.items[0].nickname, L"");
    EXPECT_STREQ(list.items[0].profileImage, L"");
    EXPECT_EQ(list.items[1].memberNo, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(list.items[1].score, 2);
    EXPECT_EQ(list.items[1].rank, 2);
    // The first string is built from a count and a character, so the test demands that the emoji
    // fill exactly one wide character before the " B".
    EXPECT_EQ(std::wstring(list.items[1].nickname), std::wstring(1, static_cast<wchar_t>(0x1F600)) + L" B");
    EXPECT_STREQ(list.items[1].profileImage, L"p.png");
    // Not an object: zeros and empty texts.
    EXPECT_EQ(list.items[2].memberNo, 0u);
    EXPECT_STREQ(list.items[2].nickname, L"");
    EXPECT_TRUE(log.has(Sev::debug, "    rank size 3")) << log.all();
    EXPECT_TRUE(log.hasPrefix("    <OrlixPCRank> (Index: 0) member_no: 100, score: -5, rank: 3, "))
        << log.all();
}

// Success depends on list being an array, not on the total. Without an array the total is dropped
// as well, so 57 reads as 0. With one, a null, text or negative total gives 0, and 99999999999
// stops at 4294967295.
TEST(RankParseTest, AMissingListIsAnEmptyFailedPageAndAnEmptyListKeepsTheTotal) {
    const struct {
        const char* payload;
        bool success;
        std::uint32_t total;
    } rows[] = {
        {R"({"total_count":57,"list":[]})", true, 57},
        {R"({"total_count":57})", false, 0},
        {R"({"total_count":57,"list":{}})", false, 0},
        {R"({"total_count":null,"list":[]})", true, 0},
        {R"({"total_count":"57","list":[]})", true, 0},
        {R"({"total_count":-1,"list":[]})", true, 0},
        {R"({"total_count":99999999999,"list":[]})", true, 4294967295u},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.payload);
        const auto parsed = LeaderboardRest::_parseGetRank(json(row.payload));
        EXPECT_EQ(parsed.success, row.success);
        EXPECT_EQ(parsed.ranks.get().count, 0);
        // Failed and empty pages look alike here, with count 0 and null items; only the success
        // flag tells them apart.
        EXPECT_EQ(parsed.ranks.get().items, nullptr);
        EXPECT_EQ(parsed.ranks.get().totalCount, row.total);
    }
}

// Scores and ranks have different lower limits: a score may be negative, as -5 is in the earlier
// test, while a rank of -3 becomes 0. Both stop at 2147483647 at the top, so 1e300 and 4294967295
// give the same result. The entries have no user_id, which is not an error.
TEST(RankParseTest, NumbersSaturateIntoTheRecordsFields) {
    const auto parsed = LeaderboardRest::_parseGetRank(
        json(R"({"list":[{"score":"7","rank":-3},{"score":1e300,"rank":4294967295}]})"));
    const sdk::RankList& list = parsed.ranks.get();
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.items[0].score, 0) << "a text is not a number";
    EXPECT_EQ(list.items[0].rank, 0) << "a rank is never negative";
    EXPECT_EQ(list.items[1].score, std::numeric_limits<int>::max());
    EXPECT_EQ(list.items[1].rank, std::numeric_limits<int>::max());
}

// A user_id that is present must be a text that starts with a number in range: the JSON number 100
// fails, and 18446744073709551616 is one past the maximum. The expectation accepts any exception
// because number errors and JSON type errors have different types.
TEST(RankParseTest, AUserIdThatIsNotADecimalTextFailsTheWholePage) {
    for (const char* entry : {R"({"user_id":100})", R"({"user_id":"abc"})", R"({"user_id":""})",
                              R"({"user_id":"18446744073709551616"})", R"({"user_id":"-5"})",
                              R"({"user_name":5})", R"({"profile_image":{}})"}) {
        SCOPED_TRACE(entry);
        // The first entry's texts are made before the bad one fails; all are freed.
        EXPECT_ANY_THROW(LeaderboardRest::_parseGetRank(
            json(std::string(R"({"list":[{"user_id":"1","user_name":"a","profile_image":"b"},)") + entry + "]}")));
    }
}

// Leading spaces, a plus sign and leading zeros are accepted, and reading stops at the first
// character that is not a digit, so "12abc" gives 12. The base is fixed at ten: "0018" is 18,
// where octal reading would stop at the 8 and give 1.
TEST(RankParseTest, MemberNumbersAreReadAsDecimalText) {
    const struct {
        const char* text;
        std::uint64_t value;
    } good[] = {{"100", 100}, {"  42", 42}, {"+7", 7}, {"12abc", 12}, {"-0", 0}, {"0018", 18},
                {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}};
    for (const auto& row : good) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(LeaderboardRest::_memberNumber(row.text), row.value);
    }
    EXPECT_THROW(LeaderboardRest::_memberNumber("x1"), std::invalid_argument);
    // The sign must touch its digits; with a space between them there is no number to read.
    EXPECT_THROW(LeaderboardRest::_memberNumber("- 1"), std::invalid_argument);
    EXPECT_THROW(LeaderboardRest::_memberNumber("18446744073709551616"), std::out_of_range);
    // std::stoull alone would wrap "-1" round to 18446744073709551615, a valid-looking member
    // number, so negatives need a rejection of their own. "-0" still passes as 0.
    EXPECT_THROW(LeaderboardRest::_memberNumber("-1"), std::out_of_range);
}

TEST(CustomEventJsonTest, HoldsTheFiveMembersWithTextParametersAndTheLaterOfEqualKeys) {
    const web::json::value none = sdk::CustomLogRest::_customEvent("boss", "pve", "", 1.5f, {});
    // The whole text is compared, so member order counts: the keys come out sorted by name. The
    // empty category and the empty parameter set are written as "" and {} rather than left out.
    // 1.5 is exact in binary, so widening the float adds no stray digits.
    EXPECT_EQ(none.serialize(),
              R"({"action_category1":"pve","action_category2":"","action_param":{},"action_simple_value":1.5,"action_type":"boss"})");

    const web::json::value event = sdk::CustomLogRest::_customEvent(
        "n\xC3\xA9", "c1", "c2", -0.25f, {{"k", "a"}, {"five", "5"}, {"k", "b"}, {"bad", "\xFF"}});
    EXPECT_EQ(event.at("action_type").as_string(), "n\xC3\xA9");
    EXPECT_EQ(event.at("action_simple_value").as_double(), -0.25);
    const web::json::value& params = event.at("action_param");
    // Four pairs go in and three members come out, because the second "k" replaces the first.
    EXPECT_EQ(params.size(), 3u);
    EXPECT_EQ(params.at("k").as_string(), "b");
    ASSERT_TRUE(params.at("five").is_string()) << "a value is always a text";
    EXPECT_EQ(params.at("five").as_string(), "5");
    // The byte FF can never occur in UTF-8. It is replaced by the three bytes of U+FFFD, so one
    // bad value does not make the whole event fail.
    EXPECT_EQ(params.at("bad").as_string(), "\xEF\xBF\xBD") << "an invalid byte becomes U+FFFD";
}

}  // namespace
