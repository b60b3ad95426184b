// The server configuration answer: a good answer fills the record whole, a bad one leaves it as it
// was (never half-filled).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "sdk/clients/ServerConfigRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto rest = std::make_shared<sdk::ServerConfigRest>();
    rest->Response(fuzz::answer(data, size), nullptr);
    (void)rest->serverConfig();
    return 0;
}
