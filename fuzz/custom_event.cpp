// The custom-event answer ({"result":200}).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "sdk/clients/CustomLogRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto rest = std::make_shared<sdk::CustomLogRest>(nullptr);
    // Even an empty or malformed body must reach one of the two closures; silence fails the run
    // just as a double answer does.
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->StashCustomEventResponse(response, nullptr, answers.success(), answers.error());
    });
    return 0;
}
