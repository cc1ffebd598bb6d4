#include "app/ReleaseCheck.h"

#include <sodium.h>

#include <optional>
#include <vector>

#include "app/SignatureVerifier.h"
#include "wire/ReleaseManifest.h"

namespace ns {
namespace {

// Exactly size bytes of standard base64, with nothing but line-end blanks after it.
std::optional<std::string> DecodeBase64(std::string text, size_t size) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.pop_back();
    std::string bytes(size, '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != size) {
        return std::nullopt;
    }
    return bytes;
}

std::pair<uint64_t, TSha256> Digest(TStream& content) {
    if (sodium_init() < 0) throw EUpdateRejected("libsodium cannot be initialised");
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    content.Seek(0, SeekOrigin::Begin);
    std::vector<unsigned char> buffer(1 << 16);
    uint64_t size = 0;
    for (;;) {
        const int64_t n = content.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (n <= 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
        size += static_cast<uint64_t>(n);
    }
    TSha256 digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return {size, digest};
}

}  // namespace

std::string DecodeUpdateKey(const std::string& text) {
    std::optional<std::string> key = DecodeBase64(text, kPublicKeySize);
    if (!key) {
        throw EUpdateRejected("the \"Update Key\" in CliConfig.ini is not a public key in base64");
    }
    return *key;
}

void CheckReleaseSignature(const std::string& publicKey, const std::string& signatureFile,
                           const std::string& remoteName, const std::string& version,
                           TStream& content) {
    const std::optional<std::string> signature = DecodeBase64(signatureFile, kSignatureSize);
    if (!signature) throw EUpdateRejected("the signature file is malformed");
    const auto [size, sha256] = Digest(content);
    if (!VerifySignature(publicKey, ReleaseManifest(remoteName, version, size, sha256),
                         *signature)) {
        throw EUpdateRejected("signature check failed");
    }
}

}  // namespace ns
