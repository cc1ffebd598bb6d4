#pragma once
// The one call the release check needs from a crypto library: an Ed25519 signature check.
// Each build links one implementation (SignatureVerifierSodium.cpp with libsodium on Linux);
// another library's sits beside it in a file of its own and CMake picks one.
#include <string_view>

namespace ns {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// True when signature (64 bytes) is publicKey's (32 bytes) Ed25519 signature over message.
// Anything of another size is false.
bool VerifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature);

}  // namespace ns
