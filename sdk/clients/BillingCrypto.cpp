#include "sdk/clients/BillingCrypto.h"

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "sdk/log/Log.h"

#ifndef ORLIX_BILLING_KEY_PREFIX
#define ORLIX_BILLING_KEY_PREFIX ""
#endif
#ifndef ORLIX_BILLING_IV
#define ORLIX_BILLING_IV ""
#endif

namespace sdk {

void wipeSecretText(std::string& text) noexcept {
    if (!text.empty()) CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(&text[0]), text.size());
    text.clear();
}

namespace {

// A string that is wiped when it goes, for keys and plaintext on their way through.
struct WipedText {
    std::string text;
    WipedText() = default;
    explicit WipedText(std::string t) : text(std::move(t)) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { wipeSecretText(text); }
};

struct Settings {
    bool loaded = false;
    std::optional<std::string> keyPrefix;
    std::optional<std::string> iv;
    ~Settings() { clear(); }
    void clear() noexcept {
        if (keyPrefix) wipeSecretText(*keyPrefix);
        if (iv) wipeSecretText(*iv);
        keyPrefix.reset();
        iv.reset();
        loaded = false;
    }
};

// Both live until the process ends; a late answer during unload still finds them.
std::mutex& settingsMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
Settings& settings() {
    static auto* s = new Settings;
    return *s;
}

// The build's settings; tests may stand others in (see testing::useBuiltInBillingSettings).
struct BuiltIn {
    std::optional<std::string> keyPrefix;
    std::optional<std::string> iv;
};
BuiltIn& builtIn() {
    static auto* b = new BuiltIn;
    return *b;
}

// The environment wins over the build when it holds a non-empty value: an empty variable is taken
// for an unset one, since no empty text could be a usable setting.
std::optional<std::string> readSetting(const char* name, const std::string& built, std::size_t length) {
    const char* fromEnvironment = std::getenv(name);
    std::string value = (fromEnvironment != nullptr && *fromEnvironment != '\0') ? std::string(fromEnvironment) : built;
    if (value.size() != length) {
        wipeSecretText(value);
        return std::nullopt;
    }
    return value;
}

Settings& loadedSettings() {
    Settings& s = settings();
    if (s.loaded) return s;
    const BuiltIn& b = builtIn();
    s.keyPrefix = readSetting("ORLIX_BILLING_KEY_PREFIX", b.keyPrefix.value_or(ORLIX_BILLING_KEY_PREFIX),
                              BillingCrypto::kKeyPrefixLength);
    s.iv = readSetting("ORLIX_BILLING_IV", b.iv.value_or(ORLIX_BILLING_IV), BillingCrypto::kIvLength);
    s.loaded = true;
    if (!s.keyPrefix || !s.iv) {
        // Names and lengths only: the values are secrets even when they are wrong.
        LOG_ERROR << "    billing settings unusable:" << (s.keyPrefix ? "" : " ORLIX_BILLING_KEY_PREFIX must be 19 bytes;")
                  << (s.iv ? "" : " ORLIX_BILLING_IV must be 16 bytes;")
                  << " purchase status and inventory answers will fail";
    }
    return s;
}

// A payload that cannot be decrypted: logged the way the cipher library's own failures are, with the
// error type it gives that kind of failure, and thrown. The reason names the kind of failure only.
[[noreturn]] void refuseDecryption(CryptoPP::Exception::ErrorType type, const std::string& reason) {
    LOG_ERROR << "    - decryption error type : " << static_cast<int>(type) << ", message : " << reason;
    throw BillingCryptoError("billing payload: " + reason);
}

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The Base64 text without its line breaks, or nothing when it is not strict Base64 (the decoder of
// the cipher library would skip foreign characters silently).
std::optional<std::string> strictBase64(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\r' || c == '\n') continue;
        out += c;
    }
    if (out.empty() || out.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (out[out.size() - 1] == '=') ++padding;
    if (padding == 1 && out[out.size() - 2] == '=') ++padding;
    for (std::size_t i = 0; i + padding < out.size(); ++i) {
        if (!isBase64Character(out[i])) return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<std::string> billingKeyPrefix() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return loadedSettings().keyPrefix;
}

std::optional<std::string> billingIv() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return loadedSettings().iv;
}

std::string BillingCrypto::decryptPayload(const std::string& base64, const std::string& stamp) {
    // Both would make a key the cipher refuses: its "invalid argument".
    if (stamp.size() != kStampLength || stamp.find_first_not_of("0123456789") != std::string::npos) {
        refuseDecryption(CryptoPP::Exception::INVALID_ARGUMENT, "the request's time stamp is not 13 digits");
    }
    WipedText key;
    WipedText iv;
    {
        std::lock_guard<std::mutex> lock(settingsMutex());
        const Settings& s = loadedSettings();
        if (s.keyPrefix && s.iv) {
            key.text = *s.keyPrefix + stamp;
            iv.text = *s.iv;
        }
    }
    if (key.text.empty())
        refuseDecryption(CryptoPP::Exception::INVALID_ARGUMENT, "billing settings unusable");
    return decrypt(base64, key.text, iv.text);
}

std::string BillingCrypto::decrypt(const std::string& base64, const std::string& key, const std::string& iv) {
    // Failures caught here, before the cipher runs, carry the error type the cipher library gives the
    // same fault: a key or IV it refuses is an invalid argument, a ciphertext it cannot take is data
    // of an invalid format (its decoder would skip foreign characters silently rather than fail).
    if (key.size() != CryptoPP::AES::MAX_KEYLENGTH || iv.size() != CryptoPP::AES::BLOCKSIZE) {
        refuseDecryption(CryptoPP::Exception::INVALID_ARGUMENT, "key or IV of the wrong length");
    }
    const std::optional<std::string> encoded = strictBase64(base64);
    if (!encoded) refuseDecryption(CryptoPP::Exception::INVALID_DATA_FORMAT, "not Base64");

    std::string ciphertext;
    CryptoPP::StringSource(*encoded, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(ciphertext)));
    if (ciphertext.empty() || ciphertext.size() % CryptoPP::AES::BLOCKSIZE != 0) {
        refuseDecryption(CryptoPP::Exception::INVALID_DATA_FORMAT,
                         "ciphertext length is not a positive multiple of 16");
    }

    WipedText plaintext;
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
        decryption.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                                reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
        CryptoPP::StringSource(ciphertext, true,
                               new CryptoPP::StreamTransformationFilter(
                                   decryption, new CryptoPP::StringSink(plaintext.text),
                                   CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
    } catch (const CryptoPP::Exception& e) {
        LOG_ERROR << "    - decryption error type : " << static_cast<int>(e.GetErrorType())
                  << ", message : " << e.what();
        // What the pipeline wrote before it failed is wiped with `plaintext`, never handed on.
        throw BillingCryptoError("billing payload: decryption failed");
    }
    std::string out;
    out.swap(plaintext.text);
    return out;
}

namespace testing {
void resetBillingSettings() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    settings().clear();
}

void useBuiltInBillingSettings(const char* keyPrefix, const char* iv) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    BuiltIn& b = builtIn();
    b.keyPrefix = keyPrefix != nullptr ? std::optional<std::string>(keyPrefix) : std::nullopt;
    b.iv = iv != nullptr ? std::optional<std::string>(iv) : std::nullopt;
    settings().clear();
}
}  // namespace testing

}  // namespace sdk
