#pragma once
// What the popup scenarios share: a session ready for popup requests and the way they read requests.
#include <cstdint>
#include <string>

#include "Harness.h"

namespace exports_test {

inline Recorder& rec() { return Recorder::instance(); }

// A request header's value, or "<missing>".
inline std::string header(const sim::RecordedRequest& request, const char* name) {
    return request.header(name).value_or("<missing>");
}

// Initialised with every callback and the given game profile and language; answers the access token.
inline std::string ready(Platform& platform, const char* world = "w1", std::int64_t characterNo = 42,
                         const char* language = "EN") {
    initAndComplete(platform, fullCallbacks());
    EXPECT_EQ(OrlixPC_SetGameProfile(world, characterNo), 0);
    EXPECT_EQ(OrlixPC_SetLanguage(language), 0);
    const std::size_t before = rec().count("OnToken");
    EXPECT_EQ(OrlixPC_GetToken(), 0);
    EXPECT_TRUE(pumpUntilCall("OnToken", before + 1));
    const auto tokens = rec().snapshot().tokens;
    return tokens.empty() ? std::string() : tokens.back();
}

}  // namespace exports_test
