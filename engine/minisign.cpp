/*
 * Parses minisign key and signature texts and checks a signature against a key and a message.
 * Lines splits the text, Base64Decode decodes each base64 line strictly, and CopyInto takes the
 * key id, key and signatures from fixed byte offsets once the decoded size is checked.
 * VerifyMinisign compares key ids first, then checks the file signature over the message or its
 * BLAKE2b-512 digest, and last the signature over the file signature followed by the trusted
 * comment.
 */
#include "minisign.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vizor {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Gives a standard-alphabet character's 6-bit value; -1 for anything else, '=' and the URL-safe
// '-' and '_' included.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict standard base64 with its padding: a key or a signature that does
// not decode exactly is refused, never guessed at.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
    // Only whole groups of four characters are accepted, so an empty or cut-short text fails here.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = Base64Value(text[i]);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        // Each four characters carry 24 bits, written out as three bytes, most significant first.
        if (++count == 4) {
            bytes.push_back(static_cast<uint8_t>(bits >> 16));
            bytes.push_back(static_cast<uint8_t>(bits >> 8));
            bytes.push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Three leftover characters hold 18 bits, 16 of data and 2 that must be zero: "QUI=" gives
    // 0x41 0x42; non-zero spare bits are a non-canonical encoding and are refused.
    if (count == 3) {
        if ((bits & 0x3) != 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(bits >> 10));
        bytes.push_back(static_cast<uint8_t>(bits >> 2));
    } else if (count == 2) {
        // Two leftover characters hold 12 bits: one data byte and 4 spare bits that must be zero.
        if ((bits & 0xF) != 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(bits >> 4));
    } else if (count != 0) {
        return std::nullopt;
    }
    return bytes;
}

// The text's lines without their line ends (LF or CR LF).
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // With no newline left, find gives npos and substr takes the rest; a final newline
        // therefore adds no empty last line, while blank lines in between are kept.
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

template <std::size_t N>
void CopyInto(std::array<uint8_t, N>& to, const std::vector<uint8_t>& from, std::size_t at) {
    // The caller must have checked that at + N fits in `from`; each parser checks the decoded size
    // before copying.
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, to.begin());
}

}  // namespace

std::string KeyIdText(const MinisignKeyId& id) {
    // As minisign prints it in its key files and messages: the id as a
    // little-endian number in hex, without leading zeros.
    unsigned long long number = 0;
    // Walks from the last byte to the first, so id[7] ends up most significant and zero high bytes
    // print no digits.
    for (std::size_t i = id.size(); i-- > 0;) number = (number << 8) | id[i];
    // Sixteen hex digits and the terminator fit in 20 bytes.
    char text[20];
    std::snprintf(text, sizeof text, "%llX", number);
    return text;
}

std::optional<MinisignKey> ParseMinisignKey(std::string_view text, std::string& why) {
    std::vector<std::string_view> lines = Lines(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::size_t at = 0;
    // `at` indexes the base64 line: 1 after an untrusted comment, else 0; exactly one line must
    // follow the comment.
    if (!lines.empty() && lines[0].starts_with(kUntrustedPrefix)) at = 1;
    if (lines.size() != at + 1) {
        why = "not a minisign public key (a comment line and one line of base64)";
        return std::nullopt;
    }
    const auto bytes = Base64Decode(lines[at]);
    // 42 bytes: two algorithm bytes, the 8-byte id at offset 2 and the 32-byte key at offset 10.
    if (!bytes || bytes->size() != 42) {
        why = "the key line is not the base64 of a minisign public key";
        return std::nullopt;
    }
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        why = "not an Ed25519 key";
        return std::nullopt;
    }
    MinisignKey key;
    CopyInto(key.id, *bytes, 2);
    CopyInto(key.key, *bytes, 10);
    return key;
}

std::optional<MinisignSignature> ParseMinisignSignature(std::string_view text, std::string& why) {
    std::vector<std::string_view> lines = Lines(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix)) {
        why =
            "not a minisign signature (untrusted comment, signature, trusted comment, "
            "global signature)";
        return std::nullopt;
    }
    const auto first = Base64Decode(lines[1]);
    // 74 bytes: algorithm (2), key id at offset 2 (8), signature at offset 10 (64).
    if (!first || first->size() != 74) {
        why = "its signature line is not the base64 of a minisign signature";
        return std::nullopt;
    }
    MinisignSignature signature;
    if ((*first)[0] != 'E' || ((*first)[1] != 'd' && (*first)[1] != 'D')) {
        why = "its algorithm is neither Ed25519 nor Ed25519 over BLAKE2b-512";
        return std::nullopt;
    }
    signature.prehashed = (*first)[1] == 'D';
    CopyInto(signature.keyId, *first, 2);
    CopyInto(signature.signature, *first, 10);
    // Kept verbatim, blanks included, since its bytes are what the global signature covers.
    signature.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
    const auto global = Base64Decode(lines[3]);
    if (!global || global->size() != 64) {
        why = "its last line is not the base64 of the trusted comment's signature";
        return std::nullopt;
    }
    CopyInto(signature.globalSignature, *global, 0);
    return signature;
}

std::string VerifyMinisign(const MinisignSignature& signature, const MinisignKey& key,
                           std::span<const uint8_t> message) {
    // A wrong key id is reported before any signature check runs.
    if (signature.keyId != key.id) return "it was made by another key";
    if (signature.prehashed) {
        // For "ED" the Ed25519 check runs over the 64-byte digest instead of the message.
        const auto digest = Blake2b512(message);
        if (!digest) return "the BLAKE2b-512 hash could not be taken";
        if (!Ed25519Verifies(key.key, *digest, signature.signature))
            return "the signature does not match the file";
    } else if (!Ed25519Verifies(key.key, message, signature.signature)) {
        return "the signature does not match the file";
    }
    // The trusted comment is signed together with the file's signature, so
    // neither can be moved onto another file.
    std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    if (!Ed25519Verifies(key.key, global, signature.globalSignature))
        return "the trusted comment's signature does not match";
    return {};
}

}  // namespace vizor
