/*
 * Decides whether a firmware image may be sent by checking it against the checksum list and
 * minisign signature in its own folder, under a trust policy built from the environment and config
 * files. CurrentTrustPolicy decides whether signing is required. JudgeImageAuthenticity reads the
 * list and signature with ReadSmallFile, verifies the signature against the keys LoadTrustedKeys
 * finds, and then matches the image's file name and SHA-256 against the list. The returned
 * ImageAuthenticity records how far the check got in status, and any reason to refuse in problem;
 * Describe and StatusName turn both into text for logs.
 */
#include "image_authenticity.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>

#include "checksum_list.h"
#include "file_paths.h"
#include "minisign.h"
#include "system_places.h"

namespace vizor {
namespace {

namespace fs = std::filesystem;

// A checksum list, a signature or a key is a few kilobytes; anything much
// larger is not one, and is not read into memory.
constexpr std::uintmax_t kLargestSmallFile = 1024 * 1024;

// Three outcomes let callers treat an absent file differently from one that is present but
// unusable: a missing list is allowed unless signing is required, while a failed read always
// refuses.
enum class Read : uint8_t { Missing, Done, Failed };

// Sets why only on Failed and text only on Done. fs::status reports an error as a status that does
// not exist, so a path whose status cannot be taken counts as Missing.
Read ReadSmallFile(const std::string& path, std::string& text, std::string& why) {
    std::error_code error;
    const fs::file_status status = fs::status(PathOf(path), error);
    if (!fs::exists(status)) return Read::Missing;
    // A directory or device with the expected name is refused before its size is asked for.
    if (!fs::is_regular_file(status)) {
        why = path + " is not a regular file";
        return Read::Failed;
    }
    const std::uintmax_t size = fs::file_size(PathOf(path), error);
    if (error) {
        why = path + ": " + error.message();
        return Read::Failed;
    }
    // The size is checked before any byte is read, so a 2 MiB file named like a list fails here
    // and is never loaded.
    if (size > kLargestSmallFile) {
        why = path + " is " + std::to_string(size) + " bytes, too large to be what its name says";
        return Read::Failed;
    }
    std::ifstream file(PathOf(path), std::ios::binary);
    std::ostringstream content;
    // Inserting a stream buffer that yields no characters sets failbit, so a 0-byte file lands
    // here even though the file opened.
    if (!file || !(content << file.rdbuf())) {
        // An empty file reads as a failed copy of nothing; it is empty all the same.
        if (file && size == 0) {
            text.clear();
            return Read::Done;
        }
        why = path + " cannot be read";
        return Read::Failed;
    }
    text = content.str();
    return Read::Done;
}

// Takes the first 12 hex digits, which are used only in messages; comparisons always use the full
// hash.
std::string Short(const std::string& sha256) { return sha256.substr(0, 12); }

// A key together with the path it came from, so a verified signature can name the file that
// vouched for it.
struct TrustedKey {
    MinisignKey key;
    std::string file;
};

// Every *.pub in the folders, in folder and name order; files that are no
// key are said in `skipped`, so a broken key is not just a missing one.
std::vector<TrustedKey> LoadTrustedKeys(const std::vector<std::string>& folders,
                                        std::vector<std::string>& skipped) {
    std::vector<TrustedKey> keys;
    for (const std::string& folder : folders) {
        std::error_code error;
        std::vector<std::string> files;
        // An error opening or walking a folder ends that folder silently, so a missing folder adds
        // no keys and nothing to skipped.
        for (fs::directory_iterator it(PathOf(folder), error), end; !error && it != end;
             it.increment(error))
            if (it->path().extension() == ".pub") files.push_back(TextOf(it->path()));
        // Sorting makes the order of keys independent of directory order, so the first key that
        // verifies is always the same one.
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) {
            std::string text;
            std::string why;
            // A file that vanished between listing and reading reads as Missing with no why, and
            // is dropped without a note.
            if (ReadSmallFile(file, text, why) != Read::Done) {
                if (!why.empty()) skipped.push_back(why);
                continue;
            }
            if (auto key = ParseMinisignKey(text, why))
                keys.push_back({*key, file});
            else
                skipped.push_back(file + ": " + why);
        }
    }
    return keys;
}

// Joins the items with ", ", and gives "none" for an empty list so the message still reads.
std::string Listing(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? "none" : text;
}

// "" and `found` set when the signature verifies with a trusted key.
std::string CheckSignature(const std::string& signaturePath, const std::string& signatureText,
                           const std::string& listText, const TrustPolicy& policy,
                           ImageAuthenticity& found) {
    std::string why;
    const auto signature = ParseMinisignSignature(signatureText, why);
    // A signature file that does not parse refuses the image; no key is loaded.
    if (!signature) return signaturePath + " is no minisign signature: " + why;
    std::vector<std::string> skipped;
    const std::vector<TrustedKey> keys = LoadTrustedKeys(policy.keyFolders, skipped);
    const std::string id = KeyIdText(signature->keyId);
    const auto bytes =
        std::span(reinterpret_cast<const uint8_t*>(listText.data()), listText.size());
    bool known = false;
    // Several trusted keys may share an id. Each is tried in turn, and why keeps the last failure,
    // which is reported if none verifies.
    for (const TrustedKey& trusted : keys) {
        if (trusted.key.id != signature->keyId) continue;
        known = true;
        why = VerifyMinisign(*signature, trusted.key, bytes);
        if (why.empty()) {
            found.status = ListStatus::Signed;
            found.keyId = id;
            found.keyFile = trusted.file;
            found.trustedComment = signature->trustedComment;
            return {};
        }
    }
    // A trusted key with this id exists but did not verify, so the signed bytes differ from what
    // was signed.
    if (known)
        return "the signature " + signaturePath + " does not verify with trusted key " + id + ": " +
               why + " (the list or its signature was changed)";
    // No loaded key has the signature's id. The folders searched and any files that failed to
    // parse as keys are named.
    std::string text = "the signature " + signaturePath + " is by key " + id +
                       ", which is not trusted (trusted keys are read from " +
                       Listing(policy.keyFolders) + ")";
    if (!skipped.empty()) text += "; not keys: " + Listing(skipped);
    return text;
}

}  // namespace

// Refused is checked before status, so a refused image reports its problem rather than how far the
// check got.
std::string ImageAuthenticity::Describe() const {
    if (Refused()) return "refused: " + problem;
    switch (status) {
        case ListStatus::Signed:
            return "signed by " + keyId;
        case ListStatus::Listed:
            return std::string("listed in ") + kChecksumListName + ", not signed";
        case ListStatus::NoList:
            break;
    }
    return "no checksum list";
}

const char* ImageAuthenticity::StatusName() const {
    if (Refused()) return "refused";
    switch (status) {
        case ListStatus::Signed:
            return "signed";
        case ListStatus::Listed:
            return "listed";
        case ListStatus::NoList:
            break;
    }
    return "no-list";
}

// The environment is checked first and, when it requires signing, decides alone. An empty value,
// "0", "no" or "false" leaves signing off, and any other value turns it on; for example, "off"
// turns it on.
TrustPolicy CurrentTrustPolicy() {
    TrustPolicy policy;
    policy.keyFolders = TrustedKeyFolders();
    // Any value but an explicit no switches it on: a typo must not leave a
    // production line unguarded.
    if (const auto value = EnvironmentValue("VIZOR_REQUIRE_SIGNED");
        value && !value->empty() && *value != "0" && *value != "no" && *value != "false") {
        policy.requireSigned = true;
        policy.requiredBy = "VIZOR_REQUIRE_SIGNED=" + *value;
        return policy;
    }
    // A config file can switch the policy on, never off: a production
    // line's machine-wide setting holds whatever a user's file says.
    for (const std::string& path : ConfigFiles()) {
        std::string text;
        std::string why;
        const Read read = ReadSmallFile(path, text, why);
        if (read == Read::Missing) continue;
        // A file that exists but cannot be read counts as requiring signed images.
        if (read == Read::Failed) {
            // A policy file that cannot be read may hold the policy: the
            // safe reading is that it does.
            policy.requireSigned = true;
            policy.requiredBy = why + " (taken as requiring signed images)";
            return policy;
        }
        std::istringstream lines(text);
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            // Strips the CR so files with CRLF line ends compare the same.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t hash = line.find('#');
            // A '#' starts a comment even before the '=', so "# require-signed = yes" is ignored.
            if (hash != std::string::npos) line.erase(hash);
            const std::size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            auto trim = [](std::string s) {
                const auto first = s.find_first_not_of(" \t");
                if (first == std::string::npos) return std::string();
                return s.substr(first, s.find_last_not_of(" \t") - first + 1);
            };
            if (trim(line.substr(0, equals)) != "require-signed") continue;
            const std::string value = trim(line.substr(equals + 1));
            // An explicit no only skips this line; later lines and files can still turn signing
            // on.
            if (value == "no" || value == "false" || value == "0") continue;
            policy.requireSigned = true;
            policy.requiredBy = "require-signed in " + path + " line " + std::to_string(number);
            // A value such as "maybe" turns signing on, and the message records that it was read
            // as yes.
            if (value != "yes" && value != "true" && value != "1")
                policy.requiredBy += " (\"" + value + "\" is not yes or no: taken as yes)";
            return policy;
        }
    }
    return policy;
}

// The steps run in a fixed order: read the list and signature, check the signature, parse the
// list, find the image's entry, then compare hashes. The first failure sets problem and returns.
ImageAuthenticity JudgeImageAuthenticity(const std::string& imagePath, const std::string& sha256,
                                         const TrustPolicy& policy) {
    ImageAuthenticity found;
    const fs::path image = PathOf(imagePath);
    const std::string name = TextOf(image.filename());
    const fs::path folder = image.parent_path();
    const std::string listPath = TextOf(folder / kChecksumListName);
    const std::string signaturePath = TextOf(folder / kListSignatureName);
    // This suffix is added to every refusal that arises only because the policy requires signing.
    const std::string unsignedRefusal =
        policy.requireSigned ? ", and " + policy.requiredBy + " requires a signed one" : "";

    std::string listText;
    std::string signatureText;
    std::string why;
    const Read list = ReadSmallFile(listPath, listText, why);
    if (list == Read::Failed) {
        found.problem = why;
        return found;
    }
    const Read signature = ReadSmallFile(signaturePath, signatureText, why);
    if (signature == Read::Failed) {
        found.problem = why;
        return found;
    }
    // With no list, no signature and no policy requiring one, this returns with no problem, so the
    // image is accepted.
    if (list == Read::Missing) {
        // A signature with no list is a delivery that lost its list: what
        // it vouched for cannot be checked.
        if (signature == Read::Done)
            found.problem = signaturePath + " is there but " + kChecksumListName + " is not";
        else if (policy.requireSigned)
            found.problem = imagePath + " has no checksum list beside it (" + kChecksumListName +
                            " and " + kListSignatureName + ")" + unsignedRefusal;
        return found;
    }
    // listPath is set only once a list has been read.
    found.listPath = listPath;
    // The signature first: an unverified list is not believed, not even
    // about which images it names.
    if (signature == Read::Done) {
        // On success CheckSignature sets status to Signed and returns "", so an empty problem lets
        // the check go on.
        found.problem = CheckSignature(signaturePath, signatureText, listText, policy, found);
        if (found.Refused()) return found;
    } else {
        found.status = ListStatus::Listed;
        if (policy.requireSigned) {
            found.problem =
                listPath + " is not signed (no " + kListSignatureName + ")" + unsignedRefusal;
            return found;
        }
    }
    // The list is parsed only after the signature step, so entries in a list whose signature
    // failed are never looked at.
    const auto entries = ParseChecksumList(listText, why);
    if (!entries) {
        found.problem = listPath + ": " + why;
        return found;
    }
    std::optional<ChecksumEntry> entry;
    // A name listed twice with the same hash is accepted; different hashes refuse, naming both
    // lines.
    for (const ChecksumEntry& e : *entries) {
        if (e.name != name) continue;
        if (entry && entry->sha256 != e.sha256) {
            found.problem = listPath + " lists " + name + " twice with different hashes (lines " +
                            std::to_string(entry->line) + " and " + std::to_string(e.line) + ")";
            return found;
        }
        entry = e;
    }
    if (!entry) {
        found.problem = name + " is not listed in " + listPath;
        return found;
    }
    // An empty sha256 means the caller could not hash the image, so it cannot be compared with the
    // list.
    if (sha256.empty()) {
        found.problem =
            "the SHA-256 of " + imagePath + " could not be taken to compare with " + listPath;
        return found;
    }
    if (entry->sha256 != sha256) {
        found.problem = imagePath + " is not the file " + listPath + " lists: expected sha256 " +
                        Short(entry->sha256) + "..., actual " + Short(sha256) + "...";
        return found;
    }
    // Reaching here means the image is listed with a matching hash: status is Signed or Listed and
    // problem is empty.
    return found;
}

}  // namespace vizor
