// The authentication answers: token renewal ("result" text envelope), the guid token, and the
// online-token conversion (code and token in the document itself). A good envelope without a token
// runs no closure.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "sdk/clients/AuthRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto rest = std::make_shared<sdk::AuthRest>();
    fuzz::eachStatus(data, size, true, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->RenewTokenResponse(response, nullptr, answers.success(), answers.error());
    });
    fuzz::eachStatus(data, size, true, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->RenewGuidTokenResponse(response, nullptr, answers.success(), answers.error());
    });
    fuzz::eachStatus(data, size, true, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->ConvertToOnlineTokenResponse(response, nullptr, answers.success(), answers.error());
    });
    return 0;
}
