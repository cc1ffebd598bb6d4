/*
 * Creates Ed25519 release keys, signs files with them and reads or writes the signature files,
 * with keys and signatures kept as base64 text. A signature covers not the file itself but a
 * manifest made of the served name, the version, the size and the SHA-256, so a change to one of
 * them needs a new signature. Functions that use libsodium call InitSodium first. Buffers that
 * hold a secret key are paired with a Cleanup that wipes them, on errors too.
 */
#include "server/ReleaseSignature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "server/AtomicFile.h"
#include "server/UniqueFd.h"
#include "system/Cleanup.h"
#include "wire/ReleaseManifest.h"

namespace ns {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
    throw TReleaseSignatureError(what + " \"" + path + "\": " + std::strerror(error));
}

void InitSodium() {
    if (sodium_init() < 0) throw TReleaseSignatureError("libsodium cannot be initialised");
}

std::string ToBase64(const unsigned char* bytes, size_t size) {
    // The length macro counts the closing NUL, which the resize below drops: 64 bytes need 89
    // characters here and leave a string of 88.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// A write may take only part of the text, so the loop goes on from what is done; an interrupted
// call is repeated.
void WriteAll(int fd, const std::string& text, const std::string& path) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("Cannot write", path, errno);
        done += static_cast<size_t>(n);
    }
}

// The secret key of the file, in the caller's buffer so that the caller can wipe it.
void ReadSecretKey(const std::string& path, unsigned char (&secret)[crypto_sign_SECRETKEYBYTES]) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("Cannot read secret key", path, errno);
    // Ample for a key file: 64 bytes of key are 88 characters of base64 and a line end. A longer
    // file is cut here and then fails to decode to the exact key size.
    std::string text(256, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    auto wipe = Cleanup([&text] { sodium_memzero(text.data(), text.size()); });
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t length = 0;
    // Decoding fails on a foreign character or on too many bytes; the length check catches a key
    // that is too short, such as a 32-byte public key.
    if (sodium_base642bin(secret, sizeof secret, text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != sizeof secret) {
        throw TReleaseSignatureError("\"" + path + "\" holds no secret key");
    }
}

// The size and SHA-256 of a file's content.
std::pair<uint64_t, TSha256> Digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("Cannot read", path, errno);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<char> buffer(1 << 16);
    uint64_t size = 0;
    // The last read comes up short and ends the loop, but its bytes still count: 150000 bytes are
    // hashed as 65536, 65536 and 18928. An empty file makes one pass with 0 bytes.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<size_t>(in.gcount());
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), n);
        size += n;
    }
    // A short read at the end sets eof and fail; only bad means a real read error.
    if (in.bad()) Fail("Cannot read", path, errno);
    TSha256 digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return {size, digest};
}

// The updater compares and records the version as its INI file gives it back; one it could
// not record would be refused there before the download.
void CheckVersion(const std::string& version) {
    if (version.empty()) throw TReleaseSignatureError("the version must not be empty");
    // The explicit length 3 keeps the NUL in the search set; without it the string would end
    // before the NUL.
    if (version.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw TReleaseSignatureError("the version must not hold a line break or NUL");
}

}  // namespace

std::string CreateReleaseKey(const std::string& secretPath) {
    InitSodium();
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    auto wipe = Cleanup([&secret] { sodium_memzero(secret, sizeof secret); });
    crypto_sign_keypair(publicKey, secret);
    std::string text = ToBase64(secret, sizeof secret) + "\n";
    auto wipeText = Cleanup([&text] { sodium_memzero(text.data(), text.size()); });

    // O_EXCL: an existing key is never overwritten, as what it signed would become unverifiable.
    const UniqueFd fd(::open(secretPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.Valid()) Fail("Cannot create secret key file", secretPath, errno);
    // Set up only after the open succeeded: earlier, a refusal by O_EXCL would delete the existing
    // key.
    auto removeHalf = Cleanup([&secretPath] { ::unlink(secretPath.c_str()); });
    // The mode asked for at creation passes through the umask, which may only narrow it.
    if (::fchmod(fd.Get(), 0600) != 0) Fail("Cannot protect", secretPath, errno);
    WriteAll(fd.Get(), text, secretPath);
    if (::fsync(fd.Get()) != 0) Fail("Cannot write", secretPath, errno);
    // From here the file stays, as the whole key is synced; a failure before this removes it.
    removeHalf.Cancel();
    return ToBase64(publicKey, sizeof publicKey);
}

std::string SignRelease(const std::string& secretPath, const std::string& remoteName,
                        const std::string& version, const std::string& path) {
    InitSodium();
    CheckVersion(version);
    // Version, file and size are dealt with before the key is read, so a refusal for these never
    // brings the secret into memory.
    const auto [size, sha256] = Digest(path);
    // The largest size accepted is 2147483647 bytes, what a signed 32-bit number can hold.
    if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw TReleaseSignatureError("\"" + path + "\" is larger than the protocol can serve");
    const std::string manifest = ReleaseManifest(remoteName, version, size, sha256);

    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    auto wipe = Cleanup([&secret] { sodium_memzero(secret, sizeof secret); });
    ReadSecretKey(secretPath, secret);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr,
                         reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                         secret);
    return ToBase64(signature, sizeof signature) + "\n";
}

void WriteSignatureFile(const std::string& text, const std::string& target) {
    // Under a unique name: two signers at once must not write into one temporary file.
    try {
        ReplaceFileAtomically(target, [&text, &target](int fd) { WriteAll(fd, text, target); });
    } catch (const TReleaseSignatureError&) {
        // Errors from WriteAll already have the type callers catch and pass unchanged; other
        // runtime errors are converted below, so that RunReleaseCommand reports them with status
        // 1.
        throw;
    } catch (const std::runtime_error& e) {
        throw TReleaseSignatureError(e.what());
    }
}

std::string WriteReleaseSignature(const std::string& secretPath, const std::string& version,
                                  const std::string& path, const std::string& remoteName) {
    // The text is complete before the target is touched, so a failed signing leaves an earlier
    // signature file as it was.
    const std::string text = SignRelease(secretPath, remoteName, version, path);
    const std::string target = path + kSignatureSuffix;
    WriteSignatureFile(text, target);
    return target;
}

// Signs under the local file's own name: "files/A.EXE" is signed as "A.EXE". This fits Publish,
// whose target already bears the served name.
std::string WriteReleaseSignature(const std::string& secretPath, const std::string& version,
                                  const std::string& path) {
    return WriteReleaseSignature(secretPath, version, path,
                                 std::filesystem::path(path).filename().string());
}

// Publish also calls this for its errors alone, to find an unreadable key before it replaces the
// served file.
std::string ReleasePublicKey(const std::string& secretPath) {
    InitSodium();
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    auto wipe = Cleanup([&secret] { sodium_memzero(secret, sizeof secret); });
    ReadSecretKey(secretPath, secret);
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // No computation on the curve is needed, as libsodium's secret key carries the public key in
    // its last 32 bytes.
    crypto_sign_ed25519_sk_to_pk(publicKey, secret);
    return ToBase64(publicKey, sizeof publicKey);
}

std::string ReadSignatureFile(const std::string& path) {
    InitSodium();
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("Cannot read signature", path, errno);
    // One byte beyond the limit is asked for, which tells a file that is too long from one of
    // exactly the limit.
    std::string text(kMaxSignatureFileSize + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxSignatureFileSize)
        throw TReleaseSignatureError("\"" + path + "\" is longer than " +
                                     std::to_string(kMaxSignatureFileSize) +
                                     " bytes: no signature file");
    // Only this copy loses its line end; the text is returned as read, so the published signature
    // file equals the given one byte for byte.
    std::string line = text;
    // Takes off one "\n" or "\r\n". A second line end stays in the copy and is refused below.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    unsigned char signature[crypto_sign_BYTES];
    size_t length = 0;
    if (line.find_first_of("\r\n") != std::string::npos ||
        sodium_base642bin(signature, sizeof signature, line.data(), line.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != sizeof signature)
        throw TReleaseSignatureError("\"" + path +
                                     "\" is not a signature file (one line of base64 of a " +
                                     std::to_string(crypto_sign_BYTES) + "-byte signature)");
    return text;
}

}  // namespace ns
