#pragma once
// The encrypted payloads of the purchase-status and inventory answers. The service encrypts each
// answer with AES-256-CBC (PKCS #7 padding) under a key of its own: the 19-byte key prefix setting
// followed by the 13-digit "ts" of the request it answers; the IV is the 16-byte IV setting, its
// characters taken as bytes. The payload travels as Base64.
//
// The two settings come from the build (CMake cache ORLIX_BILLING_KEY_PREFIX and ORLIX_BILLING_IV)
// and may be replaced at run time by environment variables of the same names; a variable that is set
// but empty replaces nothing. They are read once, on first use. None of them, no derived key and no
// plaintext is ever logged.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace sdk {

// Every way a payload can fail to decrypt. The message names the kind of failure only.
class BillingCryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Copies of the settings; nothing when a setting is unset or not of its exact length (19 and 16
// bytes). The first call logs one error when either is unusable.
std::optional<std::string> billingKeyPrefix();
std::optional<std::string> billingIv();

// Overwrites the text's bytes (a write the compiler keeps) and empties it: for keys and plaintext
// that are done with.
void wipeSecretText(std::string& text) noexcept;

class BillingCrypto {
public:
    static constexpr std::size_t kKeyPrefixLength = 19;
    static constexpr std::size_t kIvLength = 16;
    static constexpr std::size_t kStampLength = 13;

    // The plaintext of the payload of an answer to the request stamped `stamp` (its "ts"). Throws
    // BillingCryptoError when the settings are unusable, the stamp is not 13 decimal digits, the text
    // is not Base64, or the ciphertext's length or padding is wrong: no partial plaintext ever comes
    // out. Every failure logs one line "- decryption error type : N, message : ..." at error level,
    // N being the cipher library's error type for that fault.
    static std::string decryptPayload(const std::string& base64, const std::string& stamp);

    // The same with the key (32 bytes) and IV (16 bytes) given. Line breaks in the Base64 text are
    // ignored; any other character outside the Base64 alphabet fails.
    static std::string decrypt(const std::string& base64, const std::string& key, const std::string& iv);
};

namespace testing {
// Forgets the settings read so far, so that the next use reads the environment again. For tests only
// (the shared library does not export it).
void resetBillingSettings();
// Stands the given texts in for the settings the build gave (null: the build's own again) and forgets
// the settings read so far, so that a test does not depend on how the library was configured. For
// tests only.
void useBuiltInBillingSettings(const char* keyPrefix, const char* iv);
}  // namespace testing

}  // namespace sdk
