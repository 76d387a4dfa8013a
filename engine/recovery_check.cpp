/*
 * Holds two checks that run before a recovery writes to a panel. ChooseRecoveryImage tries the
 * user's named file first, then the file the history recorded if its hash still matches, then the
 * catalogue's file from the image folders. It hashes each candidate with FileSha256 and compares
 * it with the recorded hash only when the cut-short session's brand and language match the
 * requested keys. PanelAnswersProblem runs the panel identification and turns a port failure or an
 * answer into a reason to stop.
 */
#include "recovery_check.h"

#include <fstream>
#include <vector>

#include "file_paths.h"
#include "firmware_catalogue.h"
#include "image_folders.h"
#include "sha256.h"

namespace vizor {

std::string FileSha256(const std::string& path) {
    std::ifstream in(PathOf(path), std::ios::binary);
    if (!in) return {};
    Sha256 hash;
    std::vector<char> buffer(64 * 1024);
    // The file is read in 64 KiB pieces; the last read sets eof with a short count, and that count
    // is still hashed before the loop ends.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) hash.Update(reinterpret_cast<const uint8_t*>(buffer.data()),
                                 static_cast<std::size_t>(got));
    }
    // bad() marks a read error, while eof alone means the whole file was read.
    if (in.bad()) return {};
    return hash.FinishHex();
}

namespace {
std::string Short(const std::string& sha256) {
    // Twelve hex digits name a hash in messages; an empty hash means the file could not be read.
    return sha256.empty() ? std::string("unreadable") : sha256.substr(0, 12);
}
}  // namespace

RecoveryImage ChooseRecoveryImage(const std::optional<HistorySession>& cutShort,
                                  const std::string& brandKey, const std::string& languageKey,
                                  const std::string& imageFolder, const std::string& named) {
    RecoveryImage choice;
    // Only the panel the history names can be compared with what was sent.
    const bool sameKeys = cutShort && cutShort->brand == brandKey &&
                          cutShort->language == languageKey && !cutShort->sha256.empty();
    if (!named.empty()) {
        choice.path = AbsolutePath(named);
        choice.sha256 = FileSha256(choice.path);
        // A named file never produces a mismatch message; it is only marked as recorded when its
        // hash matches.
        choice.recorded = sameKeys && choice.sha256 == cutShort->sha256;
        return choice;
    }
    std::string recordedNow;
    if (sameKeys && !cutShort->image.empty()) {
        // recordedNow is kept for the message below: empty means the recorded file could not be
        // read, otherwise its contents changed.
        recordedNow = FileSha256(cutShort->image);
        if (recordedNow == cutShort->sha256) {
            choice.path = cutShort->image;
            choice.sha256 = recordedNow;
            choice.recorded = true;
            return choice;
        }
    }
    const CatalogueRow* row = FindCatalogueRow(brandKey, languageKey);
    // With no catalogue row, or no file found, path stays empty.
    if (row == nullptr) return choice;
    const ImageLookup lookup = FindImage(ImageFolders(imageFolder), row->fileName);
    if (!lookup.found) return choice;  // the session says where it looked
    choice.path = lookup.path;
    choice.sha256 = FileSha256(lookup.path);
    // The found file keeps its path even on a mismatch; only the message carries the difference.
    if (sameKeys && choice.sha256 != cutShort->sha256) {
        choice.mismatch = "the image found, " + choice.path + " (sha256 " + Short(choice.sha256) +
                          "), is not the one the cut-short update was sending: " +
                          cutShort->image + " (sha256 " + Short(cutShort->sha256) + "), " +
                          (recordedNow.empty() ? "which is gone" : "which has changed since");
    }
    return choice;
}

std::string PanelAnswersProblem(const PortRef& port, Identification& found) {
    found = IdentifyPanel(port, std::nullopt);
    if (!found.portFailure.empty()) return found.portFailure;
    // A silent panel is no objection, so the empty answer lets the recovery go on.
    if (!found.answered) return {};
    return "the panel answers its identification (" + found.text +
           "): its firmware runs, it is not half-written";
}

}  // namespace vizor
