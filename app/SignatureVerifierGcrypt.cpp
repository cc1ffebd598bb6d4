/*
 * Checks Ed25519 signatures and computes SHA-256 digests through libgcrypt. Both uses first pass
 * through one shared initialisation, whose result is kept for the life of the process. A signature
 * check wraps key, signature and message in S-expressions and answers with a plain bool, while the
 * hasher keeps one digest handle from construction to destruction and reports a failed setup by
 * throwing.
 */
#include <gcrypt.h>

#include <algorithm>

#include "app/ReleaseCheck.h"
#include "app/SignatureVerifier.h"

namespace ns {
namespace {

// libgcrypt must be initialised once before any other call; the first caller does it.
bool InitGcrypt() {
    static const bool ready = [] {
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
        // Public keys and digests only: no secret needs the locked memory pool.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

// Frees an S-expression when it goes out of scope.
struct TSexp {
    gcry_sexp_t Value = nullptr;
    ~TSexp() { gcry_sexp_release(Value); }
};

}  // namespace

bool VerifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature) {
    if (!InitGcrypt()) return false;
    // The sizes must be settled before the split below, which reads a fixed 64 bytes as 32 for r
    // and 32 for s.
    if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    const int half = static_cast<int>(kSignatureSize / 2);
    TSexp key, sig, data;
    // Each %b consumes an int length and then a pointer, so the lengths are cast from size_t.
    if (gcry_sexp_build(&key.Value, nullptr,
                        "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                        static_cast<int>(publicKey.size()), publicKey.data()) != 0 ||
        gcry_sexp_build(&sig.Value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", half,
                        signature.data(), half, signature.data() + half) != 0 ||
        gcry_sexp_build(&data.Value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) != 0) {
        return false;
    }
    return gcry_pk_verify(sig.Value, data.Value, key.Value) == 0;
}

struct TSha256Hasher::TState {
    gcry_md_hd_t Handle = nullptr;
    ~TState() { gcry_md_close(Handle); }
};

TSha256Hasher::TSha256Hasher() : state_(std::make_unique<TState>()) {
    if (!InitGcrypt() || gcry_md_open(&state_->Handle, GCRY_MD_SHA256, 0) != 0)
        throw EUpdateRejected("libgcrypt cannot be initialised");
}

TSha256Hasher::~TSha256Hasher() = default;

void TSha256Hasher::Update(const void* data, size_t size) {
    gcry_md_write(state_->Handle, data, size);
}

std::array<uint8_t, 32> TSha256Hasher::Final() {
    std::array<uint8_t, 32> digest{};
    // Reading finalises the digest; the returned buffer belongs to the handle, so its bytes are
    // copied out.
    const unsigned char* result = gcry_md_read(state_->Handle, GCRY_MD_SHA256);
    if (result != nullptr) std::copy(result, result + digest.size(), digest.begin());
    return digest;
}

}  // namespace ns
