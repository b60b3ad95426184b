// The billing decryption: the input as the Base64 text of a payload, and (Base64-encoded by the
// harness) as raw ciphertext, so that lengths and paddings are explored past the Base64 check.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include <string>

#include "fuzz/BillingSeal.h"
#include "sdk/clients/BillingCrypto.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

namespace {

void tryDecrypt(const std::string& base64, const std::string& stamp) {
    try {
        (void)sdk::BillingCrypto::decryptPayload(base64, stamp);
    } catch (const sdk::BillingCryptoError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    tryDecrypt(input, fuzz::kStamp);
    tryDecrypt(fuzz::base64(input), fuzz::kStamp);
    // A stamp taken from the input: anything but 13 digits is refused before any key is made.
    tryDecrypt(fuzz::sealBase64("{}"), input.substr(0, 16));

    // What goes in sealed comes out unchanged.
    const std::string sealed = fuzz::sealBase64(input);
    std::string opened;
    try {
        opened = sdk::BillingCrypto::decryptPayload(sealed, fuzz::kStamp);
    } catch (const sdk::BillingCryptoError&) {
        fuzz::fail("a sealed payload did not decrypt");
    }
    if (opened != input) fuzz::fail("decryption changed the payload");
    return 0;
}
