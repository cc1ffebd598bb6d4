#pragma once
// What an updater with an "Update Key" checks, for the publisher's tests: whether a signature
// file verifies over the release manifest of one name, version and content.
#include <sodium.h>

#include <string>

#include "wire/ReleaseManifest.h"

namespace ns::test {

inline std::string FromBase64(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return "<not base64>";
    bytes.resize(length);
    return bytes;
}

inline TSha256 Sha256(const std::string& content) {
    TSha256 digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(content.data()),
                       content.size());
    return digest;
}

inline bool Verifies(const std::string& publicKey, const std::string& manifest,
                     const std::string& signatureFile) {
    const std::string key = FromBase64(publicKey);
    const std::string signature = FromBase64(signatureFile);
    return key.size() == crypto_sign_PUBLICKEYBYTES && signature.size() == crypto_sign_BYTES &&
           crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(manifest.data()),
                                       manifest.size(),
                                       reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// Whether signatureFile holds for content served as name in version.
inline bool SignedFor(const std::string& publicKey, const std::string& signatureFile,
                      const std::string& name, const std::string& version,
                      const std::string& content) {
    return Verifies(publicKey, ReleaseManifest(name, version, content.size(), Sha256(content)),
                    signatureFile);
}

}  // namespace ns::test
