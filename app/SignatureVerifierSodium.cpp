/*
 * Provides Ed25519 signature checking and SHA-256 hashing on libsodium. Each signature check and
 * each hasher construction calls sodium_init first, which may be repeated: it returns 1 once the
 * library is ready, and only a negative value counts as failure. The hash state is set up by the
 * constructor, fed by updates and consumed by the final call.
 */
#include <sodium.h>

#include "app/ReleaseCheck.h"
#include "app/SignatureVerifier.h"

namespace ns {

bool VerifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature) {
    // The library reads fixed-size buffers through bare pointers, so these sizes must agree with
    // its own.
    static_assert(kPublicKeySize == crypto_sign_PUBLICKEYBYTES);
    static_assert(kSignatureSize == crypto_sign_BYTES);
    if (sodium_init() < 0) return false;
    if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char*>(signature.data()),
               reinterpret_cast<const unsigned char*>(message.data()), message.size(),
               reinterpret_cast<const unsigned char*>(publicKey.data())) == 0;
}

struct TSha256Hasher::TState {
    crypto_hash_sha256_state Sha256;
};

TSha256Hasher::TSha256Hasher() : state_(std::make_unique<TState>()) {
    if (sodium_init() < 0) throw EUpdateRejected("libsodium cannot be initialised");
    crypto_hash_sha256_init(&state_->Sha256);
}

TSha256Hasher::~TSha256Hasher() = default;

void TSha256Hasher::Update(const void* data, size_t size) {
    crypto_hash_sha256_update(&state_->Sha256, static_cast<const unsigned char*>(data), size);
}

std::array<uint8_t, 32> TSha256Hasher::Final() {
    static_assert(crypto_hash_sha256_BYTES == 32);
    std::array<uint8_t, 32> digest{};
    crypto_hash_sha256_final(&state_->Sha256, digest.data());
    return digest;
}

}  // namespace ns
