#include "sdk/base/MaskKey.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskKey, ShowsAtMostTheEndsOfLongKeys) {
    struct Case {
        std::string key, masked;
    };
    const Case cases[] = {
        {"", "~"},
        {"abcdefgh", "~"},
        {"abcdefghijkl", "~"},                                  // 12
        {"abcdefghijklm", "~"},                                 // 13: the ends would show nearly all of it
        {"abcdefghijklmnopqrstuvw", "~"},                       // 23
        {"abcdefghijklmnopqrstuvwx", "abcdef~stuvwx"},          // 24
        {"0123456789abcdef0123456789ABCDEF", "012345~ABCDEF"},  // 32, the usual key
        {std::string(200, 'k') + "tail99", "kkkkkk~tail99"},
    };
    for (const auto& c : cases) EXPECT_EQ(sdk::maskKey(c.key), c.masked) << c.key.size();
}

TEST(MaskKey, CountsCharactersNotBytes) {
    // 24 characters of three bytes each: the cut falls between characters, never inside one.
    std::string key;
    for (int i = 0; i < 24; ++i) key += "\xED\x95\x9C";
    std::string ends;
    for (int i = 0; i < 6; ++i) ends += "\xED\x95\x9C";
    EXPECT_EQ(sdk::maskKey(key), ends + "~" + ends);
    // 23 characters are too short however many bytes they take.
    EXPECT_EQ(sdk::maskKey(key.substr(3)), "~");
}

}  // namespace
