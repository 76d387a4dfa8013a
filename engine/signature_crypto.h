// The two primitives a minisign signature needs: Ed25519 verification and
// BLAKE2b-512 (for a signature made over the file's hash). OpenSSL's
// libcrypto on Linux (signature_crypto_openssl.cpp); libgcrypt on Windows
// (signature_crypto_gcrypt.cpp), since the system's BCrypt has no Ed25519.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vizor {

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;
using Blake2b512Digest = std::array<uint8_t, 64>;

// True only when `signature` is `key`'s over `message`; any failure of the
// library counts as a signature that does not verify.
bool Ed25519Verifies(const Ed25519PublicKey& key, std::span<const uint8_t> message,
                     const Ed25519Signature& signature);

// Nothing when the library cannot hash.
std::optional<Blake2b512Digest> Blake2b512(std::span<const uint8_t> data);

}  // namespace vizor
