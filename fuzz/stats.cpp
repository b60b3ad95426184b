// The stats answers (read and set) as their handlers see them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "sdk/clients/StatsRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A function-local static is built once, on the first input; later inputs reuse the same
    // client along with whatever state it holds.
    static const auto rest = std::make_shared<sdk::StatsRest>();
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->GetStatResponse(response, nullptr, answers.success(), answers.error());
    });
    // The set handler gets the unchanged bytes the read handler has just had, in a separate pass.
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->SetStatResponse(response, nullptr, answers.success(), answers.error());
    });
    return 0;
}
