// Whether an image is the one its maker shipped: an optional checksum list
// SHA256SUMS beside the images, optionally signed with minisign
// (SHA256SUMS.minisig) by a trusted key, and a policy that can require the
// signature. Without a list nothing changes: the image is sent as it is.
//
// Trusted keys are minisign public key files (*.pub) in TrustedKeyFolders():
// the user's own first, then the package's. The policy is on when
// VIZOR_REQUIRE_SIGNED=1, or when a vizor.conf of ConfigFiles() holds
// "require-signed = yes".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vizor {

inline constexpr char kChecksumListName[] = "SHA256SUMS";
inline constexpr char kListSignatureName[] = "SHA256SUMS.minisig";

enum class ListStatus : uint8_t {
    NoList,  // no SHA256SUMS beside the image
    Listed,  // listed with a matching hash, the list not signed
    Signed,  // listed, and the list's signature verified with a trusted key
};

struct ImageAuthenticity {
    ListStatus status = ListStatus::NoList;
    std::string keyId;           // the trusted key that signed the list ("4BF61B4D68E7CCC1")
    std::string keyFile;         // where that key was found
    std::string listPath;        // the SHA256SUMS read; "" when there is none
    std::string trustedComment;  // of the signature, as signed
    // Why the image must not be sent (names the file and, for a hash that
    // differs, both hashes); "" when it may be sent.
    std::string problem;

    bool Refused() const { return !problem.empty(); }
    // "signed by 4BF61B4D68E7CCC1", "listed in SHA256SUMS, not signed",
    // "no checksum list"; for the image line and the check.
    std::string Describe() const;
    // "signed", "listed", "no-list", or "refused", for machine output.
    const char* StatusName() const;
};

struct TrustPolicy {
    bool requireSigned = false;
    // What asked for signatures: "VIZOR_REQUIRE_SIGNED=1" or a file's line.
    std::string requiredBy;
    std::vector<std::string> keyFolders;
};

// The policy in force for this process: environment, config files, key folders.
TrustPolicy CurrentTrustPolicy();

// Judges the image at `imagePath` whose whole content hashes to `sha256`
// (taken from the very descriptor that will be streamed). Reads the list
// and its signature from the image's folder.
ImageAuthenticity JudgeImageAuthenticity(const std::string& imagePath, const std::string& sha256,
                                         const TrustPolicy& policy);

}  // namespace vizor
