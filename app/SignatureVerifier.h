#pragma once
// What the release check needs from a crypto library: an Ed25519 signature check and
// SHA-256. Each build links one implementation, picked by CMake: SignatureVerifierSodium.cpp
// with libsodium, or SignatureVerifierGcrypt.cpp with libgcrypt where libsodium is not
// packaged (the Windows build).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ns {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// True when signature (64 bytes) is publicKey's (32 bytes) Ed25519 signature over message.
// Anything of another size is false, and so is a library that cannot be initialised.
bool VerifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature);

// SHA-256 over bytes that arrive in pieces. Raises EUpdateRejected (app/ReleaseCheck.h) when
// the library cannot be initialised.
class TSha256Hasher {
public:
    TSha256Hasher();
    ~TSha256Hasher();
    TSha256Hasher(const TSha256Hasher&) = delete;
    TSha256Hasher& operator=(const TSha256Hasher&) = delete;

    void Update(const void* data, size_t size);
    // The digest of everything given; the hasher is spent afterwards.
    std::array<uint8_t, 32> Final();

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

}  // namespace ns
