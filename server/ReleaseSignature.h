#pragma once
// Release keys and signatures, made on the publisher's machine: the server only serves the
// signature files and never holds the secret key. Ed25519 through libsodium; keys and
// signatures travel as one line of standard base64 each.
//
//   secret key file: base64 of libsodium's 64-byte secret key, then a line break (mode 0600)
//   public key:      base64 of the 32-byte public key (the updater's "Update Key")
//   PATH.sig:        base64 of the 64-byte signature over ReleaseManifest(), a line break
#include <stdexcept>
#include <string>

namespace ns {

class TReleaseSignatureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kSignatureSuffix = ".sig";

// Makes a new key pair, writes the secret key to secretPath (which must not exist yet) with
// mode 0600 and returns the public key in base64. Raises TReleaseSignatureError.
std::string CreateReleaseKey(const std::string& secretPath);

// The text of the signature file for the file at path, served as remoteName and announced as
// version. Raises TReleaseSignatureError: unreadable or malformed key, unreadable file, a file
// the protocol's 32-bit sizes cannot describe, a version the updater could not record.
std::string SignRelease(const std::string& secretPath, const std::string& remoteName,
                        const std::string& version, const std::string& path);

// Signs the file at path for the name it is served under, remoteName, and writes the
// signature beside it as path + ".sig", replacing an older one in one step. Returns the
// signature file's path. Raises TReleaseSignatureError.
std::string WriteReleaseSignature(const std::string& secretPath, const std::string& version,
                                  const std::string& path, const std::string& remoteName);
// The same for a file already in the served folder: signed for its own file name.
std::string WriteReleaseSignature(const std::string& secretPath, const std::string& version,
                                  const std::string& path);
// Writes text to target through a synced temporary file and a rename. Raises
// TReleaseSignatureError.
void WriteSignatureFile(const std::string& text, const std::string& target);

// The public key (base64) of the secret key in secretPath; reading it also proves that the
// key can be used. Raises TReleaseSignatureError.
std::string ReleasePublicKey(const std::string& secretPath);
// The text of a signature file read from path, checked to be what the updater accepts (one
// line of base64 of a 64-byte signature, at most kMaxSignatureFileSize bytes). Whether it
// matches a file takes the public key. Raises TReleaseSignatureError.
std::string ReadSignatureFile(const std::string& path);
inline constexpr size_t kMaxSignatureFileSize = 4096;

}  // namespace ns
