// The purchase answers: the start of a purchase, and its status, whose payload is encrypted. The
// input is tried as a whole answer, and as the decrypted status payload sealed into a good answer
// (so that the parser behind the decryption gets fuzzed too).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "fuzz/BillingSeal.h"
#include "sdk/clients/BillingRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto rest = std::make_shared<sdk::BillingRest>();
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->StartPurchaseResponse(response, nullptr, answers.success(), answers.error());
    });
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->ConfirmPurchaseResponse(response, nullptr, fuzz::kStamp, answers.success(), answers.error());
    });

    const std::string plaintext(reinterpret_cast<const char*>(data), size);
    const std::string sealed = "{\"code\":0,\"value\":\"" + fuzz::sealBase64(plaintext) + "\"}";
    fuzz::Answers answers;
    rest->ConfirmPurchaseResponse(fuzz::answer(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()),
                                  nullptr, fuzz::kStamp, answers.success(), answers.error());
    answers.check();
    return 0;
}
