#pragma once
// The check of a downloaded client against its publisher's signature: the signature file
// holds one base64 line, the Ed25519 signature over the release manifest
// (wire/ReleaseManifest.h) of the remote name, the version the server announced, and the
// size and SHA-256 of what arrived. Every failure raises EUpdateRejected.
#include <cstdint>
#include <string>

#include "encoding/Stream.h"
#include "system/NsErrors.h"

namespace ns {

// A download refused by its signature check; the text is "Update rejected: <reason>".
class EUpdateRejected : public Exception {
public:
    explicit EUpdateRejected(const std::string& reason) : Exception("Update rejected: " + reason) {}
};

// The signature file is read only up to this size: a real one is under a hundred bytes.
inline constexpr int64_t kLongestSignatureFile = 4096;

// The public key an "Update Key" value spells in base64.
std::string DecodeUpdateKey(const std::string& text);

// Raises unless signatureFile is publicKey's signature over the manifest of content (read
// from its first byte), served as remoteName and announced as version.
void CheckReleaseSignature(const std::string& publicKey, const std::string& signatureFile,
                           const std::string& remoteName, const std::string& version,
                           TStream& content);

}  // namespace ns
