// The shutdown-policy answer, with the language resource its notice texts go to. A good envelope
// without a policy runs no closure.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "sdk/base/Guarded.h"
#include "sdk/state/InternalLanguageResource.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/clients/ShutdownRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Fresh per input: the resource keeps every language an answer names.
    auto language = std::make_shared<sdk::Guarded<sdk::InternalLanguage>>();
    auto resource = std::make_shared<sdk::InternalLanguageResource>();
    resource->loadDefaults();
    const auto rest = std::make_shared<sdk::ShutdownRest>(language, resource);
    fuzz::eachStatus(data, size, true, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->GetShutdownResponse(response, nullptr, answers.success(), answers.error());
    });
    (void)resource->translate("shutdown_message", "ko");
    return 0;
}
