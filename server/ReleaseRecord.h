#pragma once
// A release as the database records it for every instance: the product's version, the
// served file's name, size and SHA-256, and its signature file's text when it is signed.
// An instance serves the version only once its own copy matches.
#include <cstdint>
#include <string>

namespace ns {

struct TReleaseRecord {
    std::string Product;
    std::string Version;
    std::string FileName;
    int64_t Size = 0;
    std::string Sha256;     // lower-case hex
    std::string Signature;  // the text of FILE.sig; empty: unsigned
};

struct TFileDigest {
    int64_t Size = 0;
    std::string Sha256;  // lower-case hex
};

// Reads the whole file; raises std::runtime_error when it cannot.
TFileDigest DigestOfFile(const std::string& path);

// Why the file at path (and path + ".sig") cannot be served as release, or empty when it
// can; digest is the file's, computed by the caller.
std::string ReleaseMismatch(const TReleaseRecord& release, const TFileDigest& digest,
                            const std::string& signatureText);

}  // namespace ns
