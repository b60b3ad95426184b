// The decryption of the billing payloads against an independent encryption (OpenSSL, in the simulated
// platform), and the two settings it needs.
#include "sdk/clients/BillingCrypto.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "sim/platform/BillingRoutes.h"
#include "tests/support/BillingTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using billing_test::kIv;
using billing_test::kPrefix;
using orlix::test::LogCapture;
using sdk::BillingCrypto;
using sdk::BillingCryptoError;
using sim::BillingRoutes;
using Sev = sdk::log::Severity;

const std::string kStamp = "1700000000123";
const std::string kPlain = R"({"status":true,"shop_key":"k","product_infos":[{"product_id":1001}]})";

std::string key() { return kPrefix + kStamp; }

std::string withLineBreaks(const std::string& base64, std::size_t width, const char* lineEnd) {
    std::string out;
    for (std::size_t i = 0; i < base64.size(); i += width) out += base64.substr(i, width) + lineEnd;
    return out;
}

// Sets the two variables (null: unset) and makes the library read them again.
void useEnvironment(const char* prefix, const char* iv) {
    if (prefix) ::setenv("ORLIX_BILLING_KEY_PREFIX", prefix, 1); else ::unsetenv("ORLIX_BILLING_KEY_PREFIX");
    if (iv) ::setenv("ORLIX_BILLING_IV", iv, 1); else ::unsetenv("ORLIX_BILLING_IV");
    sdk::testing::resetBillingSettings();
}

class BillingCryptoTest : public ::testing::Test {
protected:
    void SetUp() override { billing_test::useTestSettings(); }
    void TearDown() override {
        sdk::testing::useBuiltInBillingSettings(nullptr, nullptr);
        billing_test::useTestSettings();
    }
};

TEST_F(BillingCryptoTest, DecryptsWhatTheServiceEncryptsWithThePrefixStampAndIv) {
    const std::string cipher = BillingRoutes::encrypt(kPlain, key(), kIv);
    EXPECT_EQ(BillingCrypto::decrypt(cipher, key(), kIv), kPlain);
    EXPECT_EQ(BillingCrypto::decryptPayload(cipher, kStamp), kPlain);
    // Line breaks of any common kind are tolerated.
    EXPECT_EQ(BillingCrypto::decryptPayload(withLineBreaks(cipher, 76, "\r\n"), kStamp), kPlain);
    EXPECT_EQ(BillingCrypto::decryptPayload(withLineBreaks(cipher, 64, "\n"), kStamp), kPlain);
    // Exactly one block of padding when the plaintext fills its blocks; an empty plaintext is one
    // padding block.
    const std::string sixteen = "0123456789abcdef";
    EXPECT_EQ(BillingCrypto::decryptPayload(BillingRoutes::encrypt(sixteen, key(), kIv), kStamp), sixteen);
    EXPECT_EQ(BillingCrypto::decryptPayload(BillingRoutes::encrypt("", key(), kIv), kStamp), "");
}

// Every damaged or foreign payload fails as a whole: no text at all comes out, nothing crashes, and
// the failure leaves one line with the cipher library's error type: 4 (invalid data format) for a
// ciphertext the cipher refused or would refuse, 1 (invalid argument) for a key it would refuse.
TEST_F(BillingCryptoTest, EveryBadPayloadThrowsWithoutPartialPlaintextAndLogsItsErrorType) {
    const std::string longPlain = kPlain + kPlain + kPlain;  // several blocks
    const std::string good = BillingRoutes::encrypt(longPlain, key(), kIv);
    // Whole blocks cut off the end: the last remaining block ends in plaintext, not in padding.
    std::string raw = BillingRoutes::encryptRaw(longPlain.substr(0, 64), key(), kIv);
    const std::string padOfZero = BillingRoutes::encryptRaw(std::string(15, 'a') + '\0', key(), kIv);
    const std::string padTooLong = BillingRoutes::encryptRaw(std::string(15, 'a') + '\x11', key(), kIv);
    const std::string padMixed = BillingRoutes::encryptRaw(std::string(13, 'a') + "\x03\x02\x03", key(), kIv);
    constexpr int kInvalidArgument = 1;
    constexpr int kInvalidDataFormat = 4;
    const struct {
        const char* name;
        std::string base64;
        std::string stamp;
        int errorType;
    } rows[] = {
        {"wrong key (other stamp)", good, "1700000000124", kInvalidDataFormat},
        {"truncated by one character", good.substr(0, good.size() - 1), kStamp, kInvalidDataFormat},
        {"truncated by four characters", good.substr(0, good.size() - 4), kStamp, kInvalidDataFormat},
        {"whole blocks without padding", raw, kStamp, kInvalidDataFormat},
        {"padding byte 0", padOfZero, kStamp, kInvalidDataFormat},
        {"padding byte above 16", padTooLong, kStamp, kInvalidDataFormat},
        {"inconsistent padding", padMixed, kStamp, kInvalidDataFormat},
        {"empty", "", kStamp, kInvalidDataFormat},
        {"line breaks only", "\r\n\r\n", kStamp, kInvalidDataFormat},
        {"not Base64 characters", "@@@@####", kStamp, kInvalidDataFormat},
        {"Base64 with a blank inside", good.substr(0, 8) + " " + good.substr(8), kStamp, kInvalidDataFormat},
        {"padding inside", "QUJD=REVG", kStamp, kInvalidDataFormat},
        {"one byte", "QQ==", kStamp, kInvalidDataFormat},
        {"stamp of 12 digits", good, "170000000012", kInvalidArgument},
        {"stamp of 14 digits", good, "17000000001230", kInvalidArgument},
        {"stamp not digits", good, "17000000001x3", kInvalidArgument},
        {"empty stamp", good, "", kInvalidArgument},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        std::string out = "untouched";
        EXPECT_THROW(out = BillingCrypto::decryptPayload(row.base64, row.stamp), BillingCryptoError);
        EXPECT_EQ(out, "untouched");
        const auto errors = log.messages(Sev::error);
        ASSERT_EQ(errors.size(), 1u) << log.all();
        EXPECT_EQ(errors[0].rfind("    - decryption error type : " + std::to_string(row.errorType) + ", message : ", 0), 0u)
            << errors[0];
    }
}

// A wrong IV in CBC garbles only the first block: the padding is still good. What comes out is never
// the plaintext, and the client's JSON parse then fails (the wire tests show the 900).
TEST_F(BillingCryptoTest, AWrongIvGarblesTheFirstBlockOnly) {
    const std::string cipher = BillingRoutes::encrypt(kPlain, key(), "ffffffffffffffff");
    const std::string out = BillingCrypto::decryptPayload(cipher, kStamp);
    ASSERT_EQ(out.size(), kPlain.size());
    EXPECT_NE(out.substr(0, 16), kPlain.substr(0, 16));
    EXPECT_EQ(out.substr(16), kPlain.substr(16));
}

TEST_F(BillingCryptoTest, DecryptionFailuresLogTheCipherErrorButNoSecret) {
    LogCapture log;
    const std::string padOfZero = BillingRoutes::encryptRaw(std::string(15, 'a') + '\0', key(), kIv);
    EXPECT_THROW(BillingCrypto::decryptPayload(padOfZero, kStamp), BillingCryptoError);
    EXPECT_TRUE(log.hasContaining(Sev::error, "    - decryption error type : ")) << log.all();
    for (const std::string& secret : {kPrefix, kIv, std::string(15, 'a')}) {
        EXPECT_EQ(log.all().find(secret), std::string::npos) << secret;
    }
}

TEST_F(BillingCryptoTest, KeyAndIvMustHaveTheirExactLengths) {
    const std::string cipher = BillingRoutes::encrypt(kPlain, key(), kIv);
    LogCapture log;
    EXPECT_THROW(BillingCrypto::decrypt(cipher, key().substr(0, 24), kIv), BillingCryptoError) << "no AES-192";
    EXPECT_THROW(BillingCrypto::decrypt(cipher, key().substr(0, 16), kIv), BillingCryptoError) << "no AES-128";
    EXPECT_THROW(BillingCrypto::decrypt(cipher, key() + "x", kIv), BillingCryptoError);
    EXPECT_THROW(BillingCrypto::decrypt(cipher, key(), kIv.substr(0, 15)), BillingCryptoError);
    // Each refusal is a decryption failure of its own, with the cipher library's "invalid argument".
    const auto errors = log.messages(Sev::error);
    ASSERT_EQ(errors.size(), 4u) << log.all();
    for (const auto& line : errors) EXPECT_EQ(line.rfind("    - decryption error type : 1, message : ", 0), 0u) << line;
    EXPECT_EQ(log.all().find(kPrefix), std::string::npos);
}

// Unset, empty or wrong-length settings: one error naming the settings (never their values), and
// every payload fails, each with its decryption line. The build's own settings are replaced by empty
// ones here, so that a build made with real settings (a deployment's) passes too.
TEST_F(BillingCryptoTest, UnusableSettingsFailEveryPayloadWithOneErrorLog) {
    const std::string cipher = BillingRoutes::encrypt(kPlain, key(), kIv);
    const struct {
        const char* name;
        const char* prefix;  // null: unset
        const char* iv;
        const char* named;
    } rows[] = {
        {"both unset", nullptr, nullptr, "ORLIX_BILLING_KEY_PREFIX must be 19 bytes"},
        {"prefix unset", nullptr, "0a1b2c3d4e5f6a7b", "ORLIX_BILLING_KEY_PREFIX must be 19 bytes"},
        {"iv empty", "made-up-prefix-0419", "", "ORLIX_BILLING_IV must be 16 bytes"},
        {"prefix of 18 bytes", "made-up-prefix-041", "0a1b2c3d4e5f6a7b", "ORLIX_BILLING_KEY_PREFIX must be 19 bytes"},
        {"prefix of 20 bytes", "made-up-prefix-04190", "0a1b2c3d4e5f6a7b", "ORLIX_BILLING_KEY_PREFIX must be 19 bytes"},
        {"iv of 17 bytes", "made-up-prefix-0419", "0a1b2c3d4e5f6a7b9", "ORLIX_BILLING_IV must be 16 bytes"},
    };
    sdk::testing::useBuiltInBillingSettings("", "");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        useEnvironment(row.prefix, row.iv);
        LogCapture log;
        std::string out = "untouched";
        EXPECT_THROW(out = BillingCrypto::decryptPayload(cipher, kStamp), BillingCryptoError);
        EXPECT_THROW(out = BillingCrypto::decryptPayload(cipher, kStamp), BillingCryptoError);
        EXPECT_EQ(out, "untouched");
        const auto errors = log.messages(Sev::error);
        ASSERT_EQ(errors.size(), 3u) << log.all();
        EXPECT_NE(errors[0].find(row.named), std::string::npos) << log.all();
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(errors[1 + i].rfind("    - decryption error type : 1, message : ", 0), 0u) << errors[1 + i];
        }
        for (const char* value : {row.prefix, row.iv}) {
            if (value && *value) {
                EXPECT_EQ(log.all().find(value), std::string::npos) << value;
            }
        }
        EXPECT_FALSE(sdk::billingKeyPrefix() && sdk::billingIv());
    }
}

// A variable that is unset or empty leaves the build's setting in force; one with any other value
// replaces it, even a value of the wrong length.
TEST_F(BillingCryptoTest, TheEnvironmentReplacesABuiltInSettingOnlyWithAValue) {
    const std::string builtInPrefix = "built-in-prefix-019";
    const std::string builtInIv = "built-in-iv-0016";
    sdk::testing::useBuiltInBillingSettings(builtInPrefix.c_str(), builtInIv.c_str());
    const struct {
        const char* name;
        const char* prefix;  // null: unset
        const char* iv;
        std::optional<std::string> wantPrefix;
        std::optional<std::string> wantIv;
    } rows[] = {
        {"both unset", nullptr, nullptr, builtInPrefix, builtInIv},
        {"both empty", "", "", builtInPrefix, builtInIv},
        {"prefix set, iv empty", kPrefix.c_str(), "", kPrefix, builtInIv},
        {"prefix unset, iv set", nullptr, kIv.c_str(), builtInPrefix, kIv},
        {"both set", kPrefix.c_str(), kIv.c_str(), kPrefix, kIv},
        {"iv of the wrong length", nullptr, "short", builtInPrefix, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        useEnvironment(row.prefix, row.iv);
        LogCapture log;
        EXPECT_EQ(sdk::billingKeyPrefix(), row.wantPrefix);
        EXPECT_EQ(sdk::billingIv(), row.wantIv);
        if (row.wantPrefix && row.wantIv) {
            const std::string plain = BillingCrypto::decryptPayload(
                BillingRoutes::encrypt(kPlain, *row.wantPrefix + kStamp, *row.wantIv), kStamp);
            EXPECT_EQ(plain, kPlain);
        }
        EXPECT_EQ(log.all().find(builtInPrefix), std::string::npos);
    }
}

TEST_F(BillingCryptoTest, TheSettingsAreReadOnceAndHandedOutAsCopies) {
    ASSERT_EQ(sdk::billingKeyPrefix(), kPrefix);
    ASSERT_EQ(sdk::billingIv(), kIv);
    // Read once: a later change of the environment does not reach a running library.
    ::setenv("ORLIX_BILLING_KEY_PREFIX", "another-prefix-0000", 1);
    ::unsetenv("ORLIX_BILLING_IV");
    EXPECT_EQ(sdk::billingKeyPrefix(), kPrefix);
    EXPECT_EQ(sdk::billingIv(), kIv);
    std::string copy = *sdk::billingKeyPrefix();
    copy[0] = 'X';
    EXPECT_EQ(sdk::billingKeyPrefix(), kPrefix);
    EXPECT_EQ(BillingCrypto::decryptPayload(BillingRoutes::encrypt(kPlain, key(), kIv), kStamp), kPlain);
}

}  // namespace
