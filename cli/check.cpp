// vizor check: what an update would send of each image file.
#include "commands.h"

#include <cstdio>
#include <optional>
#include <string>

#include "image_authenticity.h"
#include "image_check.h"
#include "image_stream.h"
#include "json_event.h"
#include "scomm.h"
#include "words.h"

namespace vizor::cli {

// Judges each named file in turn and reports it as a JSON object, as one quiet line, or as a full
// listing. It returns kExitFailed when any file is not OK, and kExitOk when every file is,
// including when no file is named, since the loop then never runs.
int Check(const Options& options) {
    scomm::TComm standard;
    scomm::CommSetDefaults(standard, 1);
    // The time one character takes on a port opened with the session's default settings;
    // CheckImage uses it with kLinePause to work out how long sending the image would take.
    const auto characterTime = scomm::CommCharacterTime(standard);
    bool allOk = true;
    const TrustPolicy policy = CurrentTrustPolicy();
    for (const std::string& path : options.arguments) {
        const ImageCheck check = CheckImage(path, characterTime, kLinePause);
        // As an update would judge it against the list beside it.
        std::optional<ImageAuthenticity> vouched;
        // The checksum list is consulted only for a file that could be read, so vouched stays
        // empty exactly when check.error is set.
        if (check.error.empty()) vouched = JudgeImageAuthenticity(path, check.sha256, policy);
        // A file passes when its own check does and the list, if consulted, did not refuse it; any
        // judgement other than a refusal leaves the verdict to the check.
        const bool ok = check.Ok() && !(vouched && vouched->Refused());
        allOk = allOk && ok;
        if (options.json) {
            Json object = JsonEvent("check", std::nullopt);
            object["image"] = path;
            object["ok"] = ok;
            object["error"] = TextOrNull(check.error);
            object["lines"] = check.lines;
            object["empty_lines"] = check.emptyLines;
            Json records = Json::object();
            // Only record types that occur get a key, named by their index: a file with 12 S1
            // records and 1 S9 record gives {"S1": 12, "S9": 1}.
            for (std::size_t t = 0; t < check.recordTypes.size(); ++t)
                if (check.recordTypes[t] != 0)
                    records["S" + std::to_string(t)] = check.recordTypes[t];
            object["records"] = records;
            object["not_srecords"] = check.notSRecords;
            object["bad_checksums"] = check.badChecksums;
            object["data_bytes"] = check.dataBytes;
            // An unreadable file gets a null size rather than a number, so a reader cannot take it
            // for an empty file.
            object["size"] = check.error.empty() ? Json(check.size) : Json();
            object["sha256"] = TextOrNull(check.sha256);
            object["seconds"] = Tenths(check.seconds);
            object["problems"] = check.problems;
            object["authenticity"] = vouched ? AuthenticityObject(*vouched) : Json();
            Say(JsonLine(object));
            // In JSON mode the object is the whole report for this file; none of the text below is
            // printed.
            continue;
        }
        if (options.quiet) {
            std::printf("%s: %s\n", path.c_str(), ok ? "OK" : "NOT OK");
            continue;
        }
        std::printf("%s\n", path.c_str());
        if (!check.error.empty()) {
            std::printf("  cannot be read: %s\n  NOT OK\n", check.error.c_str());
            continue;
        }
        std::printf("  lines: %lld", static_cast<long long>(check.lines));
        if (check.emptyLines > 0)
            std::printf(" (%lld empty)", static_cast<long long>(check.emptyLines));
        std::printf("\n  records:");
        for (std::size_t t = 0; t < check.recordTypes.size(); ++t)
            if (check.recordTypes[t] > 0)
                std::printf(" S%zu %lld", t, static_cast<long long>(check.recordTypes[t]));
        std::printf("\n  data bytes: %lld\n", static_cast<long long>(check.dataBytes));
        std::printf("  size: %lld bytes\n  sha256: %s\n", static_cast<long long>(check.size),
                    check.sha256.c_str());
        // vouched is set here, since the unreadable case already left this iteration above.
        std::printf("  checksum list: %s\n", vouched->Describe().c_str());
        std::printf("  not S-records: %lld, bad checksums: %lld\n",
                    static_cast<long long>(check.notSRecords),
                    static_cast<long long>(check.badChecksums));
        for (const std::string& p : check.problems) std::printf("  %s\n", p.c_str());
        std::printf("  time at 115200 8E1 with 3 ms after each line: %s (%.1f s)\n",
                    Duration(check.seconds).c_str(), check.seconds);
        // An image with no lines is told apart from other failures.
        std::printf("  %s\n", ok ? "OK" : check.lines == 0 ? "NOT OK: empty" : "NOT OK");
    }
    return allOk ? kExitOk : kExitFailed;
}

}  // namespace vizor::cli
