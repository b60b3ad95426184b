#pragma once
// Encrypts a plaintext the way the shop service does (AES-256-CBC, PKCS #7, Base64) under the
// made-up settings of FuzzSupport.cpp, so that a fuzz input can reach the parsers behind the
// decryption of purchase-status and inventory answers.
#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <string>

namespace fuzz {

inline constexpr const char* kStamp = "1700000000000";

inline std::string sealBase64(const std::string& plaintext, const std::string& stamp = kStamp) {
    const std::string key = std::string("fuzz-key-prefix-019") + stamp;
    const std::string iv = "fuzz-iv-16-bytes";
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption;
    encryption.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                            reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
    std::string out;
    CryptoPP::StringSource(plaintext, true,
                           new CryptoPP::StreamTransformationFilter(
                               encryption, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false)));
    return out;
}

inline std::string base64(const std::string& bytes) {
    std::string out;
    CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

}  // namespace fuzz
