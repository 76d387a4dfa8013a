// The signature primitives and minisign's files on each system's library
// (OpenSSL on Linux, libgcrypt under Wine): known answers, and a list
// signed by Debian's minisign 0.11, in its default form (over the list's
// BLAKE2b-512) and its legacy one (over the list itself).
#include "signature_crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "minisign.h"

namespace {

using namespace vizor;

// Turns each pair of hex digits into one byte; a lone final digit is dropped by the i + 1 bound,
// and an empty text gives no bytes.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

template <std::size_t N>
std::array<uint8_t, N> Array(const std::string& hex) {
    // copy_n reads exactly N bytes from the vector, so the hex text must give at least N bytes.
    const std::vector<uint8_t> bytes = FromHex(hex);
    std::array<uint8_t, N> out{};
    std::copy_n(bytes.begin(), N, out.begin());
    return out;
}

// A view of the string's own storage, not a copy: it stays valid only while that string lives
// unchanged.
std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// RFC 8032, 7.1, test 1 (the empty message), and RFC 7693's "abc".
TEST(SignatureCrypto, KnownAnswers) {
    const auto key = Array<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto signature = Array<64>(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
        "f9"
        "b46bd25bf5f0595bbe24655141438e7a100b");
    // An empty span is the empty message the key and signature belong to.
    EXPECT_TRUE(Ed25519Verifies(key, {}, signature));
    EXPECT_FALSE(Ed25519Verifies(key, Bytes("x"), signature)) << "another message";
    // Flipping the lowest bit of the last byte must be enough to make the check fail.
    signature[63] ^= 0x01;
    EXPECT_FALSE(Ed25519Verifies(key, {}, signature)) << "one bit of the signature";

    const auto digest = Blake2b512(Bytes("abc"));
    // Blake2b512 returns an optional, so it is checked before being dereferenced below.
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest,
              Array<64>("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                        "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));
}

// A one-line list, a hex digest, two spaces and a file name ending in CR LF; both signatures below
// are over exactly these bytes.
const std::string kList =
    "5b2d7cd577ac2b4f2f5143569fce2a8e60eaac85762d5af75f9d31604b7e1ced  "
    "FWVXE0VRAKAA0I_2d00.mot\r\n";
const std::string kKey =
    "untrusted comment: minisign public key 1520B40ECA0E46A1\n"
    "RWShRg7KDrQgFS/AQXKQDBaMU76/5/gW8G+GFujgo4AwVCch76y/wP8X\n";
const std::string kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUShRg7KDrQgFTvrcun4Jhy4ZCYS758NyKFOLPug3dIrh7AG3EAAGcmHssok6zqz4cP0atWk3psn4jd5716wMsDAhyPVqr"
    "HFvAQ=\n"
    "trusted comment: release 2.0 images\n"
    "HnLJLUQkyIgZN43QCE5n0IBNn1lfv+AVp+BxviqtEDxOBXT335coO6Ln5Rd4f5t15xju7/7VJy5GGld6+fUpAg==\n";
const std::string kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWShRg7KDrQgFW+i9kZqkhHuGrx2odo6HRyUfuDXk75QHaog/suKOmSXG2t544rHrRf/bnIA1XdZ+HdSr7wjhrDdysUVgk"
    "7l+Q8=\n"
    "trusted comment: release 2.0 images\n"
    "M8mEfD8Cfk7RJcjgLQKYjkPPd/uElZ6rgAHi2Ihz5ptfncsOX05VZC0sQBOgEFFG0h49734rHZDfYsgW/FmoAw==\n";

TEST(Minisign, AListSignedByMinisign) {
    std::string why;
    const auto key = ParseMinisignKey(kKey, why);
    ASSERT_TRUE(key.has_value()) << why;
    // The id's text must match the one printed in the key file's untrusted comment.
    EXPECT_EQ(KeyIdText(key->id), "1520B40ECA0E46A1");
    // Looping over pointers lets text == &kPrehashed say which form each signature is expected to
    // be.
    for (const std::string* text : {&kPrehashed, &kLegacy}) {
        const auto signature = ParseMinisignSignature(*text, why);
        ASSERT_TRUE(signature.has_value()) << why;
        EXPECT_EQ(signature->prehashed, text == &kPrehashed);
        EXPECT_EQ(signature->trustedComment, "release 2.0 images");
        EXPECT_EQ(VerifyMinisign(*signature, *key, Bytes(kList)), "");
        // Dropping the list's first byte must fail on the file, not on the comment.
        EXPECT_EQ(VerifyMinisign(*signature, *key, Bytes(kList.substr(1))),
                  "the signature does not match the file");
        // The copy keeps a valid file signature, so its failure can come only from the trusted
        // comment's own signature.
        MinisignSignature moved = *signature;
        moved.trustedComment = "release 2.1 images";
        EXPECT_EQ(VerifyMinisign(moved, *key, Bytes(kList)),
                  "the trusted comment's signature does not match");
    }
}

}  // namespace
