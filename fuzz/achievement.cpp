// The achievement answers (one achievement, all of them).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "sdk/clients/AchievementRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and reused for all later ones, so anything the client keeps carries
    // over between inputs.
    static const auto rest = std::make_shared<sdk::AchievementRest>();
    // Passing false demands exactly one closure call for status 200 as well as 500, whatever the
    // bytes are.
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->GetAchievementResponse(response, nullptr, answers.success(), answers.error());
    });
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->GetAllAchievementResponse(response, nullptr, answers.success(), answers.error());
    });
    return 0;
}
