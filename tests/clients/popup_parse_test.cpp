// The popup parsers, the user number of the popup keys and the automatic-popup filter, without the
// network: what a payload becomes, which payloads fail the whole list, and that the filter hands on
// exactly the popups the store does not hide (and frees the ones it drops: the sanitizer builds
// report a leak or a double free).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cpprest/json.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/clients/PopupRest.h"
#include "sdk/clients/PopupUser.h"
#include "tests/support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using orlix::test::LogCapture;
using sdk::PopupRest;
using Sev = sdk::log::Severity;

// Throws on malformed JSON, so a typing mistake in a test payload shows up as a failed test and
// not as an odd record.
web::json::value parse(const std::string& text) { return web::json::value::parse(text); }

// The outer type of 99 is a decoy: only the 2 inside close_button_image may reach the record. The
// flags mix true and false so that some mix-ups between neighbours show, and resource_key matters
// only to the manual record.
constexpr const char* kFullPopup = R"({
  "origin": "event", "resource_key": "shop_enter", "id": 42, "url": "https://pages.example/42",
  "type": 99,
  "control": {"ui": {
    "visible": {"close_button": true, "navigation_bar": false, "back_button": true, "forward_button": true,
                "refresh_button": false, "home_button": true, "disallowed_button": true},
    "disallowed_day": 7,
    "close_button_image": {
      "normal": {"file_url": "https://img.example/n.png", "file_id": "n1"},
      "pressed": {"file_url": "https://img.example/p.png", "file_id": "p1"},
      "type": 2}}}})";

// Absent texts have to be empty strings, never null pointers, so that a reader of the record can
// use them without a check. The resourceKey is left out here; the tests that use manual records
// check it themselves.
template <class Popup>
void expectNoNullText(const Popup& p) {
    EXPECT_TRUE(p.origin != nullptr);
    EXPECT_TRUE(p.url != nullptr);
    EXPECT_TRUE(p.normalFileUrl != nullptr);
    EXPECT_TRUE(p.normalFileId != nullptr);
    EXPECT_TRUE(p.pressedFileUrl != nullptr);
    EXPECT_TRUE(p.pressedFileId != nullptr);
}

// Every field of the full popup, whatever the record type.
template <class Popup>
void expectFullPopup(const Popup& p) {
    // The values mirror kFullPopup one by one, so a change to that text has to be made here too.
    // The helper is a template because the automatic, manual and news records are separate types
    // that share these member names.
    EXPECT_STREQ(p.origin, "event");
    EXPECT_EQ(p.id, 42);
    EXPECT_STREQ(p.url, "https://pages.example/42");
    EXPECT_TRUE(p.closeButton);
    EXPECT_FALSE(p.navigationBar);
    EXPECT_TRUE(p.backButton);
    EXPECT_TRUE(p.forwardButton);
    EXPECT_FALSE(p.refreshButton);
    EXPECT_TRUE(p.homeButton);
    EXPECT_TRUE(p.disallowedButton);
    EXPECT_EQ(p.disallowedDay, 7);
    EXPECT_STREQ(p.normalFileUrl, "https://img.example/n.png");
    EXPECT_STREQ(p.normalFileId, "n1");
    EXPECT_STREQ(p.pressedFileUrl, "https://img.example/p.png");
    EXPECT_STREQ(p.pressedFileId, "p1");
    EXPECT_EQ(p.type, 2) << "only the type inside close_button_image is read";
}

// Takes id and url as parameters, so it fits both a wholly empty record (0 and "") and a popup
// that carries nothing but these two.
template <class Popup>
void expectEmptyPopup(const Popup& p, std::int32_t id, const char* url) {
    expectNoNullText(p);
    EXPECT_STREQ(p.origin, "");
    EXPECT_EQ(p.id, id);
    EXPECT_STREQ(p.url, url);
    // One combined check for the seven flags: a failure tells that some flag is set, not which
    // one.
    EXPECT_FALSE(p.closeButton || p.navigationBar || p.backButton || p.forwardButton || p.refreshButton ||
                 p.homeButton || p.disallowedButton);
    EXPECT_EQ(p.disallowedDay, 0);
    EXPECT_STREQ(p.normalFileUrl, "");
    EXPECT_STREQ(p.normalFileId, "");
    EXPECT_STREQ(p.pressedFileUrl, "");
    EXPECT_STREQ(p.pressedFileId, "");
    EXPECT_EQ(p.type, 0);
}

TEST(PopupParseTest, AFullPopupFillsEveryFieldOfEachRecordKind) {
    const auto payload = parse(std::string("[") + kFullPopup + "]");

    const auto autos = PopupRest::_parseGetAutoPopup(payload);
    // The count is asserted before the first element is read, since an empty result has a null
    // array.
    ASSERT_EQ(autos->count, 1);
    expectFullPopup(autos->popups[0]);

    const auto manual = PopupRest::_parseGetManualPopup(payload);
    ASSERT_EQ(manual->count, 1);
    expectFullPopup(manual->popups[0]);
    EXPECT_STREQ(manual->popups[0].resourceKey, "shop_enter");

    const auto news = PopupRest::_parseGetNewsPopup(payload);
    // The news result holds a single record rather than a list, and get() yields that record
    // itself, which is why the helper can read its members with a dot.
    expectFullPopup(news.get());
}

TEST(PopupParseTest, AMinimalPopupHasEmptyTextsZerosAndFalseFlags) {
    // The number, the null and the empty object are not skipped. Each still takes a slot, so four
    // elements give a count of 4 and the positions match the payload.
    const auto payload = parse(R"([{"id": 7, "url": "https://pages.example/7"}, 5, null, {}])");
    const auto autos = PopupRest::_parseGetAutoPopup(payload);
    ASSERT_EQ(autos->count, 4);
    expectEmptyPopup(autos->popups[0], 7, "https://pages.example/7");
    // Elements that are not popup objects become empty records.
    for (int i = 1; i < 4; ++i) expectEmptyPopup(autos->popups[i], 0, "");

    // The same payload through the manual parser, where the only extra member is resourceKey,
    // which has to be empty and not null.
    const auto manual = PopupRest::_parseGetManualPopup(payload);
    ASSERT_EQ(manual->count, 4);
    expectEmptyPopup(manual->popups[0], 7, "https://pages.example/7");
    EXPECT_STREQ(manual->popups[0].resourceKey, "");
}

// An empty list is a valid result, not a failure: the count is 0 and the array pointer is null.
// News has no count to tell this by, so its caller gets a record with id 0 and empty texts.
TEST(PopupParseTest, EmptyListsGiveNoArrayAndEmptyNews) {
    const auto empty = parse("[]");
    const auto autos = PopupRest::_parseGetAutoPopup(empty);
    EXPECT_EQ(autos->count, 0);
    EXPECT_EQ(autos->popups, nullptr);
    const auto manual = PopupRest::_parseGetManualPopup(empty);
    EXPECT_EQ(manual->count, 0);
    EXPECT_EQ(manual->popups, nullptr);
    const auto news = PopupRest::_parseGetNewsPopup(empty);
    expectEmptyPopup(news.get(), 0, "");
}

// The second popup has a number as origin and the third a ui without disallowed_day. Either would
// make the parser throw if it were read, so the absence of an exception shows that parsing stops
// after the first. The logged size still counts all three.
TEST(PopupParseTest, NewsReadsOnlyTheFirstPopup) {
    LogCapture log(Sev::debug);
    const auto news = PopupRest::_parseGetNewsPopup(
        parse(R"([{"id": 1, "url": "first"}, {"id": 2, "origin": 5}, {"id": 3, "control": {"ui": {}}}])"));
    EXPECT_EQ(news->id, 1);
    EXPECT_STREQ(news->url, "first");
    EXPECT_TRUE(log.has(Sev::debug, "    news popup size 3"));
}

// Three rules decide a row. A text member of another type fails the list. A wrongly typed id or
// flag is skipped, and a control, visible or image of another type reads as empty. A ui that is
// present and not null has to be an object with a numeric disallowed_day, otherwise the list
// fails. That is why "file_url as number" carries a valid day: the failure can then only come from
// the file_url.
TEST(PopupParseTest, MembersOfOtherTypes) {
    struct Case {
        const char* name;
        const char* popup;
        bool fails;
        std::int32_t day;  // the disallowedDay of a popup that does not fail
    } cases[] = {
        {"id as text is skipped", R"({"id": "7"})", false, 0},
        {"flag as text stays false", R"({"control": {"ui": {"visible": {"close_button": "true"}, "disallowed_day": 1}}})",
         false, 1},
        {"control of another type reads empty", R"({"control": 5})", false, 0},
        {"visible of another type reads empty", R"({"control": {"ui": {"visible": [], "disallowed_day": 2}}})", false,
         2},
        {"image of another type reads empty", R"({"control": {"ui": {"disallowed_day": 3, "close_button_image": 3}}})",
         false, 3},
        {"null ui is no ui", R"({"control": {"ui": null}})", false, 0},
        {"origin as number", R"({"origin": 5})", true, 0},
        {"url as object", R"({"url": {}})", true, 0},
        {"file_url as number",
         R"({"control": {"ui": {"disallowed_day": 1, "close_button_image": {"normal": {"file_url": 1}}}}})", true, 0},
        {"ui without disallowed_day", R"({"control": {"ui": {"visible": {"close_button": true}}}})", true, 0},
        {"disallowed_day null", R"({"control": {"ui": {"disallowed_day": null}}})", true, 0},
        {"disallowed_day as text", R"({"control": {"ui": {"disallowed_day": "7"}}})", true, 0},
        {"ui of another type", R"({"control": {"ui": "x"}})", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A complete popup first: the failure of a later one must not leave it behind (leak check).
        const auto payload = parse(std::string("[") + kFullPopup + "," + c.popup + "]");
        // The first popup is complete in every payload, so a throw shows that one bad element
        // fails the whole list instead of being left out.
        if (c.fails) {
            EXPECT_ANY_THROW(PopupRest::_parseGetAutoPopup(payload));
            EXPECT_ANY_THROW(PopupRest::_parseGetManualPopup(payload));
            // News reads only the first popup, so the bad one has to stand alone here. Its text
            // was already parsed as part of the payload above, so a throw at this point cannot
            // come from malformed JSON.
            EXPECT_ANY_THROW(PopupRest::_parseGetNewsPopup(parse(std::string("[") + c.popup + "]")));
        } else {
            const auto autos = PopupRest::_parseGetAutoPopup(payload);
            ASSERT_EQ(autos->count, 2);
            expectFullPopup(autos->popups[0]);
            // The helper expects a day of 0, so the day is checked first and then cleared in a
            // copy. After that the rest of the record has to be empty, including the id: the text
            // "7" reads as 0.
            OrlixPCAutoPopup second = autos->popups[1];
            EXPECT_EQ(second.disallowedDay, c.day);
            second.disallowedDay = 0;
            expectEmptyPopup(second, 0, "");
        }
    }
}

TEST(PopupParseTest, NumbersAndImages) {
    // Fractions are cut toward zero: 12.9 gives 12, 7.9 gives 7 and -3.7 gives -3, where rounding
    // down would give -4. Negative numbers pass unchanged. The last popup goes beyond 32 bits in
    // both members, once with an integer and once with a floating-point number, because the two
    // may be converted in different ways.
    const auto autos = PopupRest::_parseGetAutoPopup(parse(R"([
      {"id": 12.9, "control": {"ui": {"disallowed_day": 7.9,
          "close_button_image": {"normal": {"file_url": "n"}, "type": -3.7}}}},
      {"id": -5, "control": {"ui": {"disallowed_day": -2,
          "close_button_image": {"pressed": {"file_id": "p"}}}}},
      {"id": 99999999999, "control": {"ui": {"disallowed_day": 1e300}}}
    ])"));
    ASSERT_EQ(autos->count, 3);
    const OrlixPCAutoPopup& a = autos->popups[0];
    EXPECT_EQ(a.id, 12);
    EXPECT_EQ(a.disallowedDay, 7);
    EXPECT_EQ(a.type, -3);
    // This popup has only a normal file_url and the next one only a pressed file_id, so a missing
    // half of an image and a missing member within a half both have to read as empty texts.
    EXPECT_STREQ(a.normalFileUrl, "n");
    EXPECT_STREQ(a.normalFileId, "");
    EXPECT_STREQ(a.pressedFileUrl, "");
    EXPECT_STREQ(a.pressedFileId, "");
    const OrlixPCAutoPopup& b = autos->popups[1];
    EXPECT_EQ(b.id, -5);
    EXPECT_EQ(b.disallowedDay, -2);
    EXPECT_STREQ(b.normalFileUrl, "");
    EXPECT_STREQ(b.pressedFileId, "p");
    // Out of range: saturated, never undefined.
    EXPECT_EQ(autos->popups[2].id, 2147483647);
    EXPECT_EQ(autos->popups[2].disallowedDay, 2147483647);
}

TEST(PopupParseTest, TextsArriveAsUtf8) {
    // The origin uses JSON escapes and the url raw UTF-8 bytes, so both ways into the parser are
    // covered. U+00E9 becomes C3 A9, U+AC00 becomes EA B0 80, and the four-byte character has to
    // come out unchanged.
    const auto autos =
        PopupRest::_parseGetAutoPopup(parse("[{\"origin\": \"caf\\u00e9 \\uac00\", \"url\": \"\xF0\x9F\x98\x80\"}]"));
    ASSERT_EQ(autos->count, 1);
    // Not cut to the low byte of each unit: U+AC00 would end the text there.
    EXPECT_STREQ(autos->popups[0].origin, "caf\xC3\xA9 \xEA\xB0\x80");
    EXPECT_STREQ(autos->popups[0].url, "\xF0\x9F\x98\x80");
}

TEST(PopupParseTest, TheRecordLogListsEveryField) {
    LogCapture log(Sev::debug);
    // The returned list is dropped at once, because only the lines written during parsing matter.
    // The capture has to exist before this call.
    PopupRest::_parseGetManualPopup(parse(std::string("[") + kFullPopup + "]"));
    EXPECT_TRUE(log.has(Sev::debug, "    manual popup size 1"));
    // One line per popup.
    EXPECT_TRUE(log.has(Sev::debug,
                        "    <OrlixPCManualPopup> (Index: 0) origin: event, resource_key: shop_enter, id: 42"
                        ", url: https://pages.example/42, close_button: true, navigation_bar: false"
                        ", back_button: true, forward_button: true, refresh_button: false, home_button: true"
                        ", disallowed_button: true, disallowed_day: 7, normal_file_url: https://img.example/n.png"
                        ", normal_file_id: n1, pressed_file_url: https://img.example/p.png, pressed_file_id: p1"
                        ", type: 2"))
        << log.all();
}

// ---- the user number of the popup keys --------------------------------------------------------------

TEST(PopupUserNumberTest, GuidWhenItIsANumberElseMemberNumber) {
    struct Case {
        const char* guid;
        std::int64_t memberNo;
        std::uint64_t expected;
        bool logsError;
    } cases[] = {
        {"", 1001, 1001, false},
        {"777", 1001, 777, false},
        {"18446744073709551615", 1, 18446744073709551615ULL, false},
        {"18446744073709551616", 1001, 1001, true},  // beyond 64 bits
        {"abc", 1001, 1001, true},
        {"12ab", 1001, 1001, true},
        {"-5", 1001, 1001, true},
        {" 5", 1001, 1001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guid);
        LogCapture log(Sev::verbose);
        sdk::InternalUserInfo user;
        user.guid = c.guid;
        user.memberNo = c.memberNo;
        EXPECT_EQ(sdk::popupUserNumber(user), c.expected);
        EXPECT_EQ(!log.messages(Sev::error).empty(), c.logsError);
        // The guid is launcher data: it is never written into the log.
        if (c.logsError) {
            EXPECT_EQ(log.all().find(c.guid), std::string::npos) << log.all();
        }
    }
}

// ---- the automatic-popup filter ---------------------------------------------------------------------

constexpr std::int64_t kNow = 1700000000000;

// The filter runs against a real store in a temporary directory of its own, with a clock fixed at
// kNow. An entry is live or expired purely by its distance from kNow, not by when the test runs.
class PopupFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "popup_filter_XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and dir_
        // can be taken from the pattern only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        store_ = std::make_unique<sdk::InternalDisallowedPopup>(dir_.wstring(), [] { return kNow; });
    }
    void TearDown() override {
        // With an error code the removal does not throw, so a failed cleanup does not fail the
        // test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Writes the entry straight into the store: the key joins user and popup id, and the value is
    // the end time as decimal text. The default lies one step after kNow, the nearest value that
    // still hides.
    void hide(std::uint64_t user, std::int32_t id, std::int64_t until = kNow + 1) {
        store_->setEntry(sdk::InternalDisallowedPopup::makeKey(user, id), std::to_string(until));
    }
    // Goes through the real parser, so the filter gets lists built the usual way. For 11 the
    // element is {"origin":"o11","id":11,"url":"u11"}; with the id in each text, a record that got
    // another one's texts is noticed.
    static sdk::AutoPopupResult popups(const std::vector<int>& ids) {
        std::string json = "[";
        for (std::size_t i = 0; i < ids.size(); ++i) {
            json += (i ? "," : "") + std::string(R"({"origin":"o)") + std::to_string(ids[i]) + R"(","id":)" +
                    std::to_string(ids[i]) + R"(,"url":"u)" + std::to_string(ids[i]) + R"("})";
        }
        return PopupRest::_parseGetAutoPopup(web::json::value::parse(json + "]"));
    }
    // With a count of 0 the loop never touches the array pointer, which is null for an empty list.
    static std::vector<int> ids(const sdk::AutoPopupResult& list) {
        std::vector<int> out;
        for (int i = 0; i < list->count; ++i) out.push_back(list->popups[i].id);
        return out;
    }

    fs::path dir_;
    std::unique_ptr<sdk::InternalDisallowedPopup> store_;
};

TEST_F(PopupFilterTest, DropsHiddenPopupsAndKeepsTheOthersInOrder) {
    hide(42, 12);
    hide(42, 14, kNow - 1);  // expired
    hide(43, 11);            // another user
    // Four popups go in and only 12 has a live entry for user 42, so 11, 13 and 14 remain. Popup
    // 13 moves from index 2 to index 1, which is why the url is checked there.
    const auto kept = sdk::dropDisallowedPopups(popups({11, 12, 13, 14}), 42, *store_);
    ASSERT_EQ(ids(kept), (std::vector<int>{11, 13, 14}));
    // The kept records keep their own texts.
    EXPECT_STREQ(kept->popups[0].origin, "o11");
    EXPECT_STREQ(kept->popups[1].url, "u13");
    EXPECT_STREQ(kept->popups[2].origin, "o14");
}

TEST_F(PopupFilterTest, NothingHiddenHandsOnTheSameList) {
    // The store is not empty, but its entry matches no popup in the list, so the filter has to
    // look and still drop nothing.
    hide(42, 99);
    const auto list = popups({1, 2});
    // The address is kept so that it can be compared with the result: the very same array has to
    // be handed on.
    const OrlixPCAutoPopup* array = list->popups;
    const auto kept = sdk::dropDisallowedPopups(list, 42, *store_);
    EXPECT_EQ(kept->popups, array) << "no copy when nothing is dropped";
    EXPECT_EQ(ids(kept), (std::vector<int>{1, 2}));

    const auto none = sdk::dropDisallowedPopups(popups({}), 42, *store_);
    EXPECT_EQ(none->count, 0);
    EXPECT_EQ(none->popups, nullptr);
}

TEST_F(PopupFilterTest, AllHiddenGivesCountZeroAndNoArray) {
    hide(42, 1);
    hide(42, 2);
    // Dropping everything has to look exactly like parsing an empty list, with a null array, so
    // callers need to handle only one form of "no popups".
    const auto kept = sdk::dropDisallowedPopups(popups({1, 2}), 42, *store_);
    EXPECT_EQ(kept->count, 0);
    EXPECT_EQ(kept->popups, nullptr);
}

TEST_F(PopupFilterTest, KeyedByTheSameUserNumberAsTheHidingSide) {
    // Hidden under the member number because the guid is unusable; the filter, given the same user,
    // finds it. Under a usable guid the member number's entry does not apply.
    sdk::InternalUserInfo user;
    user.memberNo = 1001;
    user.guid = "not-a-number";
    // The guid does not parse, so the number is 1001 and the entry is stored for user 1001 and
    // popup 5. The filter call below derives 1001 again and drops 5.
    hide(sdk::popupUserNumber(user), 5);
    EXPECT_EQ(ids(sdk::dropDisallowedPopups(popups({5, 6}), sdk::popupUserNumber(user), *store_)),
              (std::vector<int>{6}));
    // The number is now 555, for which there is no entry, so popup 5 is shown although the one
    // stored under 1001 is still live.
    user.guid = "555";
    EXPECT_EQ(ids(sdk::dropDisallowedPopups(popups({5, 6}), sdk::popupUserNumber(user), *store_)),
              (std::vector<int>{5, 6}));
}

}  // namespace
