/*
 * Computes a file's size and SHA-256, and compares them and the signature text with a recorded
 * release. The digest is passed in, so the comparison itself reads no file.
 */
#include "server/ReleaseRecord.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "server/UniqueFd.h"

namespace ns {

TFileDigest DigestOfFile(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // O_NONBLOCK keeps it from waiting for a writer on a FIFO.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.Valid())
        throw std::runtime_error("cannot open \"" + path + "\": " + std::strerror(errno));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(1 << 16);
    TFileDigest digest;
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw std::runtime_error("cannot read \"" + path + "\": " + std::strerror(errno));
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
        // Counted from the bytes hashed, so size and hash describe the same reading even if the
        // file changes meanwhile.
        digest.Size += n;
    }
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, hash);
    // Two digits for each of the 32 bytes and the closing NUL: 65 characters.
    char hex[2 * sizeof hash + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    digest.Sha256 = hex;
    return digest;
}

std::string ReleaseMismatch(const TReleaseRecord& release, const TFileDigest& digest,
                            const std::string& signatureText) {
    if (digest.Size != release.Size)
        return release.FileName + " has " + std::to_string(digest.Size) +
               " bytes here, the release " + std::to_string(release.Size);
    if (digest.Sha256 != release.Sha256)
        return release.FileName + " here has another SHA-256 than the release";
    // A release recorded without a signature skips this comparison.
    if (!release.Signature.empty() && signatureText != release.Signature)
        return release.FileName + ".sig here is not the release's signature";
    return std::string();
}

}  // namespace ns
