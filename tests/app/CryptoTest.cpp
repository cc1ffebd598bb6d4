// The crypto pieces of the release check, whichever library the build links: base64 as the
// release tools write it, SHA-256 over pieces, and Ed25519 verification against published
// test vectors (RFC 8032, section 7.1).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/Base64.h"
#include "app/SignatureVerifier.h"

namespace ns {
namespace {

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string ToHex(const std::array<uint8_t, 32>& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 15]);
    }
    return hex;
}

struct TBase64Case {
    const char* Text;
    std::optional<std::string> Bytes;  // nothing: refused
};

TEST(Base64Test, DecodesExactlyStandardPaddedBase64) {
    const TBase64Case cases[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"Zm9vYmFy", std::string("foobar")},
        {"+/8=", std::string("\xfb\xff")},
        {"AA==", std::string(1, '\0')},
        {"Zg", std::nullopt},      // padding missing
        {"Zg=", std::nullopt},     // padding short
        {"Zm8==", std::nullopt},   // padding too long
        {"Zm9v=", std::nullopt},   // padding where none belongs
        {"Zh==", std::nullopt},    // bits left over in the last character
        {"Zm9=", std::nullopt},    // bits left over in the last character
        {"Z===", std::nullopt},    // a character cannot end a byte alone
        {"Zm=v", std::nullopt},    // padding in the middle
        {"Zm9-", std::nullopt},    // the URL-safe alphabet is another variant
        {"Zm9 v", std::nullopt},   // blanks inside
        {"Zm9v\n", std::nullopt},  // line ends are the caller's to strip
    };
    for (const TBase64Case& c : cases) {
        EXPECT_EQ(DecodeBase64(c.Text), c.Bytes) << "\"" << c.Text << "\"";
    }
}

TEST(Sha256Test, DigestDoesNotDependOnHowTheBytesArePieced) {
    const std::string abc = "abc";
    TSha256Hasher whole;
    whole.Update(abc.data(), abc.size());
    EXPECT_EQ(ToHex(whole.Final()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    TSha256Hasher pieces;
    for (char c : abc) pieces.Update(&c, 1);
    pieces.Update(abc.data(), 0);
    EXPECT_EQ(ToHex(pieces.Final()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    TSha256Hasher empty;
    EXPECT_EQ(ToHex(empty.Final()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

struct TSignatureCase {
    const char* Name;
    std::string PublicKey;
    std::string Message;
    std::string Signature;
    bool Valid;
};

TEST(SignatureTest, VerifiesTheEd25519TestVectorsAndNothingElse) {
    const std::string key1 =
        FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string sig1 = FromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
        "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    const std::string key2 =
        FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const std::string sig2 = FromHex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f"
        "3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    const std::string msg2 = FromHex("72");
    std::string flippedR = sig2;
    flippedR[0] ^= 0x01;
    std::string flippedS = sig2;
    flippedS[40] ^= 0x01;

    const TSignatureCase cases[] = {
        {"EmptyMessage", key1, "", sig1, true},
        {"OneByteMessage", key2, msg2, sig2, true},
        {"OtherMessage", key2, FromHex("73"), sig2, false},
        {"OtherKey", key1, msg2, sig2, false},
        {"RHalfChanged", key2, msg2, flippedR, false},
        {"SHalfChanged", key2, msg2, flippedS, false},
        {"HalvesSwapped", key2, msg2, sig2.substr(32) + sig2.substr(0, 32), false},
        {"ShortSignature", key2, msg2, sig2.substr(0, 63), false},
        {"LongSignature", key2, msg2, sig2 + '\0', false},
        {"ShortKey", key2.substr(0, 31), msg2, sig2, false},
        {"NoSignature", key2, msg2, "", false},
    };
    for (const TSignatureCase& c : cases) {
        EXPECT_EQ(VerifySignature(c.PublicKey, c.Message, c.Signature), c.Valid) << c.Name;
    }
}

}  // namespace
}  // namespace ns
