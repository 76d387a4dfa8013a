/*
 * Implements the two signature primitives with libgcrypt. Each call first passes Ready, which sets
 * the library up once per process. Ed25519 verification builds the key, the message and the
 * signature as S-expressions and hands them to gcry_pk_verify. BLAKE2b-512 is a single buffer
 * hash.
 */
#include <gcrypt.h>

#include <memory>
#include <mutex>

#include "signature_crypto.h"

namespace vizor {
namespace {

// libgcrypt must be told once that no one else sets it up: vizor is its
// only user in the process.
bool Ready() {
    static std::once_flag once;
    static bool ready = false;
    // call_once runs the setup on one thread even when several calls arrive at once; a failed
    // version check keeps ready false for the rest of the process.
    std::call_once(once, [] {
        ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
        if (ready) {
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
    return ready;
}

struct SexpFree {
    void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// Returns null when gcry_sexp_build rejects the format or its arguments; the returned Sexp
// releases what was built.
Sexp Build(const char* format, auto... arguments) {
    gcry_sexp_t sexp = nullptr;
    if (gcry_sexp_build(&sexp, nullptr, format, arguments...) != 0) return nullptr;
    return Sexp(sexp);
}

}  // namespace

bool Ed25519Verifies(const Ed25519PublicKey& key, std::span<const uint8_t> message,
                     const Ed25519Signature& signature) {
    if (!Ready()) return false;
    const Sexp publicKey = Build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                                 static_cast<int>(key.size()), key.data());
    // Pure EdDSA: the message itself, hashed inside with SHA-512.
    const Sexp data = Build("(data (flags eddsa) (hash-algo sha512) (value %b))",
                            static_cast<int>(message.size()), message.data());
    // The 64-byte signature is split into its 32-byte halves, R and S.
    const Sexp sig =
        Build("(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32, signature.data() + 32);
    // All three are built before any is checked, and a null one fails the verification.
    if (publicKey == nullptr || data == nullptr || sig == nullptr) return false;
    return gcry_pk_verify(sig.get(), data.get(), publicKey.get()) == 0;
}

std::optional<Blake2b512Digest> Blake2b512(std::span<const uint8_t> data) {
    if (!Ready()) return std::nullopt;
    Blake2b512Digest digest{};
    // The digest is written whole into the 64-byte array.
    gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data.data(), data.size());
    return digest;
}

}  // namespace vizor
