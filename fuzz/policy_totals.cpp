// The policy totals answer ("res_code" / "res_data"). A good envelope without data runs no closure.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "sdk/clients/GlobalDomainRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto rest = std::make_shared<sdk::GlobalDomainRest>();
    fuzz::eachStatus(data, size, true, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->GetTotalResponse(response, nullptr, answers.success(), answers.error());
    });
    return 0;
}
