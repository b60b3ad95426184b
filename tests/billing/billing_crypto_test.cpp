// The decryption of the billing payloads against an independent encryption (OpenSSL, in the simulated
// platform), and the two settings it needs.
#include "sdk/services/BillingCrypto.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "sim/platform/BillingRoutes.h"
#include "tests/billing/BillingTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using billing_test::kIv;
using billing_test::kPrefix;
using orlix::test::LogCapture;
using sdk::BillingCrypto;
using sdk::BillingCryptoError;
using sim::BillingRoutes;
using Sev = sdk::log::Severity;

// Thirteen digits, which together with the 19 bytes of the prefix make the 32 bytes of an AES-256
// key.
const std::string kStamp = "1700000000123";
// 68 bytes, deliberately no multiple of 16: padding brings it to 80 bytes, five blocks.
const std::string kPlain = R"({"status":true,"shop_key":"k","product_infos":[{"product_id":1001}]})";

std::string key() { return kPrefix + kStamp; }

// The last piece gets a line end too, so the decoder also meets a trailing break. With a width of
// 76, the 108 Base64 characters of kPlain's cipher become lines of 76 and 32.
std::string withLineBreaks(const std::string& base64, std::size_t width, const char* lineEnd) {
    std::string out;
    for (std::size_t i = 0; i < base64.size(); i += width) out += base64.substr(i, width) + lineEnd;
    return out;
}

class BillingCryptoTest : public ::testing::Test {
protected:
    void SetUp() override { billing_test::useTestSettings(); }
    // Repeated after each test because some tests leave unusable values in the environment, and
    // the settings, once read, are kept for the rest of the process.
    void TearDown() override { billing_test::useTestSettings(); }
};

TEST_F(BillingCryptoTest, DecryptsWhatTheServiceEncryptsWithThePrefixStampAndIv) {
    const std::string cipher = BillingRoutes::encrypt(kPlain, key(), kIv);
    // decrypt takes the whole key and the IV from the caller, while decryptPayload gets only the
    // stamp and adds the prefix and IV from the settings. Both must arrive at the same text.
    EXPECT_EQ(BillingCrypto::decrypt(cipher, key(), kIv), kPlain);
    EXPECT_EQ(BillingCrypto::decryptPayload(cipher, kStamp), kPlain);
    // Line breaks of any common kind are tolerated.
    EXPECT_EQ(BillingCrypto::decryptPayload(withLineBreaks(cipher, 76, "\r\n"), kStamp), kPlain);
    EXPECT_EQ(BillingCrypto::decryptPayload(withLineBreaks(cipher, 64, "\n"), kStamp), kPlain);
    // Exactly one block of padding when the plaintext fills its blocks; an empty plaintext is one
    // padding block.
    const std::string sixteen = "0123456789abcdef";
    // Sixteen bytes of text become 32 bytes of cipher, the second block holding sixteen padding
    // bytes of value 16. Without that block the end of a full text could not be told from padding.
    EXPECT_EQ(BillingCrypto::decryptPayload(BillingRoutes::encrypt(sixteen, key(), kIv), kStamp), sixteen);
    EXPECT_EQ(BillingCrypto::decryptPayload(BillingRoutes::encrypt("", key(), kIv), kStamp), "");
}

// Every damaged or foreign payload fails as a whole: no text at all comes out, and nothing crashes.
TEST_F(BillingCryptoTest, EveryBadPayloadThrowsWithoutPartialPlaintext) {
    // 204 bytes, padded to 208 and written as 280 Base64 characters. Cutting four characters
    // leaves valid Base64 for 207 bytes, which is no whole number of blocks; cutting one breaks
    // the Base64 itself.
    const std::string longPlain = kPlain + kPlain + kPlain;  // several blocks
    const std::string good = BillingRoutes::encrypt(longPlain, key(), kIv);
    // Whole blocks cut off the end: the last remaining block ends in plaintext, not in padding.
    std::string raw = BillingRoutes::encryptRaw(longPlain.substr(0, 64), key(), kIv);
    // encryptRaw adds no padding, so the last byte of each 16-byte text is read as the padding
    // length. Zero is no valid length, and 17, in the next row, is more than a block.
    const std::string padOfZero = BillingRoutes::encryptRaw(std::string(15, 'a') + '\0', key(), kIv);
    const std::string padTooLong = BillingRoutes::encryptRaw(std::string(15, 'a') + '\x11', key(), kIv);
    // The last byte claims three padding bytes, but the middle one of the three is 2. A check of
    // the last byte alone would accept this block.
    const std::string padMixed = BillingRoutes::encryptRaw(std::string(13, 'a') + "\x03\x02\x03", key(), kIv);
    // Stamps of 12 or 14 digits would make keys of 31 or 33 bytes. The one with an x has the right
    // length, so only a check of its characters can refuse it as a stamp.
    const struct {
        const char* name;
        std::string base64;
        std::string stamp;
    } rows[] = {
        {"wrong key (other stamp)", good, "1700000000124"},
        {"truncated by one character", good.substr(0, good.size() - 1), kStamp},
        {"truncated by four characters", good.substr(0, good.size() - 4), kStamp},
        {"whole blocks without padding", raw, kStamp},
        {"padding byte 0", padOfZero, kStamp},
        {"padding byte above 16", padTooLong, kStamp},
        {"inconsistent padding", padMixed, kStamp},
        {"empty", "", kStamp},
        {"line breaks only", "\r\n\r\n", kStamp},
        {"not Base64 characters", "@@@@####", kStamp},
        {"Base64 with a blank inside", good.substr(0, 8) + " " + good.substr(8), kStamp},
        {"padding inside", "QUJD=REVG", kStamp},
        {"one byte", "QQ==", kStamp},
        {"stamp of 12 digits", good, "170000000012"},
        {"stamp of 14 digits", good, "17000000001230"},
        {"stamp not digits", good, "17000000001x3"},
        {"empty stamp", good, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The assignment happens only if the call returns, so the marker text survives exactly
        // when nothing was handed out.
        std::string out = "untouched";
        EXPECT_THROW(out = BillingCrypto::decryptPayload(row.base64, row.stamp), BillingCryptoError);
        EXPECT_EQ(out, "untouched");
    }
}

// A wrong IV in CBC garbles only the first block: the padding is still good. What comes out is never
// the plaintext, and the client's JSON parse then fails (the wire tests show the 900).
TEST_F(BillingCryptoTest, AWrongIvGarblesTheFirstBlockOnly) {
    const std::string cipher = BillingRoutes::encrypt(kPlain, key(), "ffffffffffffffff");
    const std::string out = BillingCrypto::decryptPayload(cipher, kStamp);
    // Fatal, because substr(16) below throws on a text shorter than 16 bytes.
    ASSERT_EQ(out.size(), kPlain.size());
    // CBC combines the first decrypted block with the IV by XOR, and each later block with the
    // cipher block before it. A wrong IV therefore changes the first 16 bytes, wherever the two
    // IVs differ, and nothing after them.
    EXPECT_NE(out.substr(0, 16), kPlain.substr(0, 16));
    EXPECT_EQ(out.substr(16), kPlain.substr(16));
}

TEST_F(BillingCryptoTest, DecryptionFailuresLogTheCipherErrorButNoSecret) {
    LogCapture log;
    const std::string padOfZero = BillingRoutes::encryptRaw(std::string(15, 'a') + '\0', key(), kIv);
    EXPECT_THROW(BillingCrypto::decryptPayload(padOfZero, kStamp), BillingCryptoError);
    EXPECT_TRUE(log.hasContaining(Sev::error, "    - decryption error type : ")) << log.all();
    // The run of 'a' is the text in front of the bad padding. It exists once the block is
    // deciphered, and must not reach the log either.
    for (const std::string& secret : {kPrefix, kIv, std::string(15, 'a')}) {
        EXPECT_EQ(log.all().find(secret), std::string::npos) << secret;
    }
}

TEST_F(BillingCryptoTest, KeyAndIvMustHaveTheirExactLengths) {
    const std::string cipher = BillingRoutes::encrypt(kPlain, key(), kIv);
    // 24 and 16 bytes are valid AES key lengths, so a cipher chosen by key length would take them.
    // Only 32 bytes may pass here.
    EXPECT_THROW(BillingCrypto::decrypt(cipher, key().substr(0, 24), kIv), BillingCryptoError) << "no AES-192";
    EXPECT_THROW(BillingCrypto::decrypt(cipher, key().substr(0, 16), kIv), BillingCryptoError) << "no AES-128";
    EXPECT_THROW(BillingCrypto::decrypt(cipher, key() + "x", kIv), BillingCryptoError);
    EXPECT_THROW(BillingCrypto::decrypt(cipher, key(), kIv.substr(0, 15)), BillingCryptoError);
}

// Unset, empty or wrong-length settings: one error naming the settings (never their values), and
// every payload fails.
TEST_F(BillingCryptoTest, UnusableSettingsFailEveryPayloadWithOneErrorLog) {
    const std::string cipher = BillingRoutes::encrypt(kPlain, key(), kIv);
    // With both settings unset, the error is expected to name the prefix. Null and empty are
    // separate cases: null removes the variable, an empty text sets it to nothing.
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
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.prefix) ::setenv("ORLIX_BILLING_KEY_PREFIX", row.prefix, 1); else ::unsetenv("ORLIX_BILLING_KEY_PREFIX");
        if (row.iv) ::setenv("ORLIX_BILLING_IV", row.iv, 1); else ::unsetenv("ORLIX_BILLING_IV");
        // The settings are read once, so without this reset each row would run with the values of
        // the row before.
        sdk::testing::resetBillingSettings();
        LogCapture log;
        std::string out = "untouched";
        EXPECT_THROW(out = BillingCrypto::decryptPayload(cipher, kStamp), BillingCryptoError);
        EXPECT_THROW(out = BillingCrypto::decryptPayload(cipher, kStamp), BillingCryptoError);
        EXPECT_EQ(out, "untouched");
        // Two payloads fail but only one error is logged: the complaint belongs to reading the
        // settings, not to each payload.
        EXPECT_EQ(log.messages(Sev::error).size(), 1u) << log.all();
        EXPECT_TRUE(log.hasContaining(Sev::error, row.named)) << log.all();
        for (const char* value : {row.prefix, row.iv}) {
            // An empty value is left out because find("") matches every text at position 0 and the
            // check would fail for any log.
            if (value && *value) {
                EXPECT_EQ(log.all().find(value), std::string::npos) << value;
            }
        }
        EXPECT_FALSE(sdk::billingKeyPrefix() && sdk::billingIv());
    }
}

TEST_F(BillingCryptoTest, TheSettingsAreReadOnceAndHandedOutAsCopies) {
    // These two reads also fix the settings before the environment changes below; without them the
    // test would pick up the changed values.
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
    // Decryption still uses the first values, although the environment now holds another prefix
    // and no IV.
    EXPECT_EQ(BillingCrypto::decryptPayload(BillingRoutes::encrypt(kPlain, key(), kIv), kStamp), kPlain);
}

}  // namespace
