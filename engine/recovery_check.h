// What a recovery looks at before it writes: a panel that still answers
// its identification was not left half-written, and the image it gets
// should be the very file the cut-short update was sending.
#pragma once

#include <optional>
#include <string>

#include "update_history.h"
#include "update_session.h"

namespace vizor {

struct RecoveryImage {
    std::string path;    // the file to send; "" leaves the choice to the session's folders
    std::string sha256;  // of `path` as it is now
    bool recorded = false;  // the file the cut-short update sent, unchanged
    // The file found is not the one the cut-short update sent, in words;
    // "" when it is, or when nothing was recorded to compare with.
    std::string mismatch;
};

// The image for a recovery as `brandKey`/`languageKey`. `named` (the
// user's --image) wins; else the file the history recorded for
// `cutShort`, when it still has the recorded SHA-256; else the catalogue's
// file from `imageFolder` or the usual folders, compared with the
// recorded SHA-256 when `cutShort` is of the same keys.
RecoveryImage ChooseRecoveryImage(const std::optional<HistorySession>& cutShort,
                                  const std::string& brandKey, const std::string& languageKey,
                                  const std::string& imageFolder, const std::string& named);

// The identification read before a recovery (the same 2 s read as an
// update's): why the recovery must not go on, or "" when the panel does
// not answer and so may well be half-written.
std::string PanelAnswersProblem(const PortRef& port, Identification& found);

// The SHA-256 of a whole file, lowercase hex; "" when it cannot be read.
std::string FileSha256(const std::string& path);

}  // namespace vizor
