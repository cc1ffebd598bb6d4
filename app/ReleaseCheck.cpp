/*
 * Rebuilds the signed message from the downloaded bytes themselves and tests the publisher's
 * signature against it. Key and signature text pass through one strict decoder; the content is
 * then read once, for both its length and its hash. Remote name and version join these in the
 * message, so a signature made for another version does not fit.
 */
#include "app/ReleaseCheck.h"

#include <optional>
#include <vector>

#include "app/Base64.h"
#include "app/SignatureVerifier.h"
#include "wire/ReleaseManifest.h"

namespace ns {
namespace {

// Exactly size bytes of standard base64, with nothing but line-end blanks after it.
std::optional<std::string> DecodeExactly(std::string text, size_t size) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.pop_back();
    std::optional<std::string> bytes = DecodeBase64(std::string_view(text));
    // Length is tested after decoding: with padding, a 32-byte key is 44 characters and a 64-byte
    // signature 88.
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

std::pair<uint64_t, TSha256> Digest(TStream& content) {
    TSha256Hasher hasher;
    // A stream just written stands at its end; without the rewind the hash would miss the content.
    content.Seek(0, SeekOrigin::Begin);
    std::vector<unsigned char> buffer(1 << 16);
    uint64_t size = 0;
    for (;;) {
        const int64_t n = content.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (n <= 0) break;
        hasher.Update(buffer.data(), static_cast<size_t>(n));
        // Counted from the bytes read, so the manifest describes what arrived, not what was
        // announced.
        size += static_cast<uint64_t>(n);
    }
    return {size, hasher.Final()};
}

}  // namespace

std::string DecodeUpdateKey(const std::string& text) {
    std::optional<std::string> key = DecodeExactly(text, kPublicKeySize);
    if (!key) {
        throw EUpdateRejected("the \"Update Key\" in CliConfig.ini is not a public key in base64");
    }
    return *key;
}

void CheckReleaseSignature(const std::string& publicKey, const std::string& signatureFile,
                           const std::string& remoteName, const std::string& version,
                           TStream& content) {
    const std::optional<std::string> signature = DecodeExactly(signatureFile, kSignatureSize);
    // Refused before the content is hashed.
    if (!signature) throw EUpdateRejected("the signature file is malformed");
    const auto [size, sha256] = Digest(content);
    if (!VerifySignature(publicKey, ReleaseManifest(remoteName, version, size, sha256),
                         *signature)) {
        throw EUpdateRejected("signature check failed");
    }
}

}  // namespace ns
