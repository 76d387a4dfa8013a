/*
 * Implements the two signature primitives with OpenSSL's EVP interface. Ed25519 keys are made from
 * the raw 32 bytes and checked with a one-shot DigestVerify, and BLAKE2b-512 is a one-shot
 * EVP_Digest. Each object is held by a unique_ptr with its free function, so every early return
 * releases it.
 */
#include <openssl/evp.h>

#include <memory>

#include "signature_crypto.h"

namespace vizor {

bool Ed25519Verifies(const Ed25519PublicKey& key, std::span<const uint8_t> message,
                     const Ed25519Signature& signature) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        &EVP_PKEY_free);
    if (publicKey == nullptr) return false;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (context == nullptr) return false;
    // Ed25519 hashes internally: no digest is named, and the message goes
    // in whole in one call.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1)
        return false;
    // Only 1 counts as verified; 0 and negative errors both give false.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

std::optional<Blake2b512Digest> Blake2b512(std::span<const uint8_t> data) {
    Blake2b512Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) !=
            1 ||
        size != digest.size())
        return std::nullopt;
    return digest;
}

}  // namespace vizor
