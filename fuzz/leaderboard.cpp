// The leaderboard's rank page answer.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include <exception>
#include <string>

#include "sdk/clients/LeaderboardRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

// Feeds the input to the page handler, then straight to the number conversion. There only
// invalid_argument and out_of_range count as proper refusals; another exception type would escape
// this function and be reported by libFuzzer as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto rest = std::make_shared<sdk::LeaderboardRest>();
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->GetRankResponse(response, nullptr, answers.success(), answers.error());
    });
    // The member numbers of a page arrive as decimal texts.
    try {
        (void)sdk::LeaderboardRest::_memberNumber(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
