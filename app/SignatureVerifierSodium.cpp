#include "app/SignatureVerifier.h"

#include <sodium.h>

namespace ns {

bool VerifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature) {
    static_assert(kPublicKeySize == crypto_sign_PUBLICKEYBYTES);
    static_assert(kSignatureSize == crypto_sign_BYTES);
    if (sodium_init() < 0) return false;
    if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char*>(signature.data()),
               reinterpret_cast<const unsigned char*>(message.data()), message.size(),
               reinterpret_cast<const unsigned char*>(publicKey.data())) == 0;
}

}  // namespace ns
