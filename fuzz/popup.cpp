// The popup answers (automatic, manual and news popups share one answer form).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "sdk/clients/PopupRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Constructed on the first input, after LLVMFuzzerInitialize has run, and kept for the life of
    // the process, so anything it stores carries over to later inputs.
    static const auto rest = std::make_shared<sdk::PopupRest>();
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->GetAutoPopupResponse(response, nullptr, answers.success(), answers.error());
    });
    // Starts again with the same data and size, so one input is tried as an answer to each of the
    // three popup requests in turn.
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->GetManualPopupResponse(response, nullptr, answers.success(), answers.error());
    });
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->GetNewsPopupResponse(response, nullptr, answers.success(), answers.error());
    });
    return 0;
}
