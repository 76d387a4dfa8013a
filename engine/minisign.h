// minisign's public keys and signatures (Ed25519), as the `minisign` tool
// writes them:
//   key:       "untrusted comment: ..." then base64("Ed" + key id (8) + key (32))
//   signature: "untrusted comment: ..." then base64(algorithm (2) + key id (8)
//              + signature (64)), "trusted comment: TEXT", then
//              base64(signature over the first signature followed by TEXT)
// The algorithm "Ed" signs the file itself, "ED" its BLAKE2b-512 hash
// (minisign's default since 0.10).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "signature_crypto.h"

namespace vizor {

using MinisignKeyId = std::array<uint8_t, 8>;

struct MinisignKey {
    MinisignKeyId id{};
    Ed25519PublicKey key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": made over the BLAKE2b-512 of the file
    MinisignKeyId keyId{};
    Ed25519Signature signature{};
    std::string trustedComment;
    Ed25519Signature globalSignature{};
};

// The key id as minisign prints it: "4BF61B4D68E7CCC1" ("59062432E236BE5":
// no leading zeros).
std::string KeyIdText(const MinisignKeyId& id);

// A public key file (or its base64 line alone); nothing with `why`.
std::optional<MinisignKey> ParseMinisignKey(std::string_view text, std::string& why);
// A .minisig file; nothing with `why`.
std::optional<MinisignSignature> ParseMinisignSignature(std::string_view text, std::string& why);

// "" when `signature` is `key`'s over `message` and over its trusted
// comment; else which of the two does not verify.
std::string VerifyMinisign(const MinisignSignature& signature, const MinisignKey& key,
                           std::span<const uint8_t> message);

}  // namespace vizor
