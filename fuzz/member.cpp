// The member answer ("result" text envelope). A good envelope without a member runs no closure.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "sdk/clients/MemberRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto rest = std::make_shared<sdk::MemberRest>();
    fuzz::eachStatus(data, size, true, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->GetMemberResponse(response, nullptr, answers.success(), answers.error());
    });
    return 0;
}
