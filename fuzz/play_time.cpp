// The play-time log answer. A good envelope without a record runs no closure.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "sdk/clients/GameRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto rest = std::make_shared<sdk::GameRest>();
    fuzz::eachStatus(data, size, true, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->SetPlaytimeResponse(response, nullptr, answers.success(), answers.error());
    });
    return 0;
}
