// vizor identify: the panel's identification, and the image an update
// would send it.
#include "commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "half_written.h"
#include "identification.h"
#include "identity_fields.h"
#include "json_event.h"
#include "log_text.h"
#include "my_messages.h"
#include "port_checks.h"
#include "stop_signals.h"
#include "update_session.h"
#include "words.h"

namespace vizor::cli {
namespace {

// Catalogue messages as one line ("Comunication error !!! Please check ...").
std::string Paragraph(std::initializer_list<int> numbers, uint8_t language) {
    // Messages that come back empty are left out, and the rest are joined one blank apart.
    std::string text;
    for (int n : numbers) {
        const std::string line = MessageLine(language, n);
        if (line.empty()) continue;
        text += (text.empty() ? "" : " ") + line;
    }
    return text;
}

}  // namespace

int Identify(const Options& options) {
    const auto ports = PortsToUse(options);
    if (!ports) return kExitUsage;
    // Only the first of the ports PortsToUse returns is identified.
    const PortRef port = ports->front();
    SayHalfWritten(*ports, options, true);
    // A signal during the read lets it run out its window (a little over
    // 2 s), so the port is closed with its settings put back.
    CatchTerminationSignals();
    const Identification found = IdentifyPanel(port, options.language);
    // A caught signal ends the command with status 128 plus the signal's number, the shell's form
    // for a death by signal; SIGINT, for example, gives 130.
    if (const std::vector<int> signals = TakeSignals(); !signals.empty()) {
        Complain(port.Name() + ": identification stopped by " + SignalName(signals.front()) +
                 "; the port is closed");
        return 128 + signals.front();
    }
    std::string image;
    bool present = false;
    // Minus one means the image's lines were not counted. The count is only reported when present
    // is set.
    int64_t lines = -1;
    std::string imageError;
    std::optional<ImageAuthenticity> vouched;
    // The image is looked up only for an updatable panel. Without --data, an empty folder string
    // is passed.
    if (found.updatable) {
        // As an update judges it, in one read: checked and counted.
        ImageFile file;
        const PreparedImage prepared =
            PrepareImage(options.data.value_or(""), found.brandKey, found.languageKey, file);
        image = prepared.lookup.path;
        // Authenticity is reported only for a catalogued image that has a digest.
        if (prepared.catalogued && !prepared.sha256.empty()) vouched = prepared.authenticity;
        // There are three outcomes: no catalogue row, an image with a problem, or an image that is
        // read and counted, which alone sets present.
        if (!prepared.catalogued) {
            imageError = "no image for this brand and language (REQUESTED VERSION NOT AVAILABLE)";
        } else if (!prepared.problem.empty()) {
            imageError = prepared.problem;
        } else {
            lines = prepared.lines;
            present = true;
        }
    }
    // An update is possible only when the panel is updatable and its image is present.
    const bool ready = found.updatable && present;
    const uint8_t language = MessageLanguage(options);
    if (options.json) {
        Json object = JsonEvent("identified", port.Name());
        PutIdentity(object, found, options);
        object["image"] = TextOrNull(image);
        object["lines"] = present ? Json(lines) : Json();
        object["authenticity"] = vouched ? AuthenticityObject(*vouched) : Json();
        // The error is chosen in this order. A panel that did not answer gets its port failure
        // text, or catalogue messages 17 to 19 when there is none. A panel that is not updatable
        // gets message 3. Otherwise the error is the image's problem, or null.
        object["error"] = !found.answered
                              ? Json(found.portFailure.empty() ? Paragraph({17, 18, 19}, language)
                                                               : found.portFailure)
                          : !found.updatable ? Json(Paragraph({3}, language))
                                             : TextOrNull(imageError);
        object["ready"] = ready;
        Say(JsonLine(object));
        return ready ? kExitOk : kExitFailed;
    }
    const std::string name = port.Name();
    // For a panel with no answer, the answer text and the paragraph go to standard output and the
    // port failure to standard error.
    if (!found.answered) {
        Say(name + ": " + found.text);
        Say(name + ": no answer: " + Paragraph({17, 18, 19}, language));
        if (!found.portFailure.empty()) Complain(found.portFailure);
        return kExitFailed;
    }
    if (!found.updatable) {
        Say(name + ": " + found.text);
        Say(name + ": " + Paragraph({3}, language));
        return kExitFailed;
    }
    // --quiet drops these details, but the final "can be updated" or "cannot be updated" line is
    // still printed.
    if (!options.quiet) {
        Say(name + ": " + found.text);
        Say("brand:    " + found.brandKey);
        Say("language: " + std::string(my_messages::LanguageName(found.languageKey, language)) +
            (options.language ? " (chosen with --language)" : ""));
        if (const std::string note = LanguageOverride(found, options); !note.empty())
            Say(name + ": " + note);
        // When the image is missing, an empty path is reported as no image, and any other path as
        // unreadable, with the error from the preparation.
        if (present)
            Say("image:    " + image + " (" + std::to_string(lines) + " lines" +
                (vouched ? ", " + vouched->Describe() : std::string()) + ")");
        else if (image.empty())
            Say("image:    none for this brand and language (REQUESTED VERSION NOT AVAILABLE)");
        else
            Say("image:    cannot be read: " + imageError);
    }
    Say(ready ? name + ": can be updated" : name + ": cannot be updated");
    return ready ? kExitOk : kExitFailed;
}

}  // namespace vizor::cli
