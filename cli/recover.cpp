// vizor recover: a panel left half-written reprogrammed, after the checks
// that it is one and that the image is the right one.
#include "commands.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>

#include "firmware_catalogue.h"
#include "half_written.h"
#include "my_messages.h"
#include "port_checks.h"
#include "port_run.h"
#include "recovery_check.h"
#include "terminal.h"
#include "update_history.h"
#include "words.h"

namespace vizor::cli {
namespace {

// A name as the catalogue spells it when only its case differs ("inglese"
// -> "Inglese"); else as typed, for the catalogue to say what is wrong.
std::string CatalogueSpelling(const std::string& typed, bool brand) {
    for (const CatalogueRow& row : FirmwareCatalogue()) {
        const std::string_view name = brand ? row.brandKey : row.languageKey;
        if (Upper(std::string(name)) == Upper(typed)) return std::string(name);
    }
    return typed;
}

// --language for a recovery: the catalogue's key, or a menu entry or
// number as for the other commands.
std::string RecoveryLanguage(const Options& options) {
    const std::string key = CatalogueSpelling(*options.languageText, false);
    for (const CatalogueRow& row : FirmwareCatalogue())
        if (row.languageKey == key) return key;
    if (options.language) return std::string(my_messages::LanguageKeyForIndex(*options.language));
    return key;
}

// The messages' language for a catalogue key: the first menu entry that
// stands for it.
std::optional<uint8_t> MenuLanguageOf(const std::string& key) {
    for (int n = 1; n <= my_messages::kLanguageCount; ++n)
        if (my_messages::LanguageKeyForIndex(n) == key) return static_cast<uint8_t>(n);
    return std::nullopt;
}

// y or yes, asked on standard error; anything else (end of input too) is no.
bool Confirmed(const std::string& question) {
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    char answer[64] = {};
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
        std::fputc('\n', stderr);
        return false;
    }
    std::string word = Upper(answer);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    return word == "Y" || word == "YES";
}

}  // namespace

int Recover(const Options& given) {
    const auto ports = PortsToUse(given);
    if (!ports) return kExitUsage;
    const PortRef port = ports->front();
    const std::optional<HistorySession> found = SayHalfWritten(*ports, given, false).front();
    std::string brand = given.brand ? CatalogueSpelling(*given.brand, true)
                        : found     ? found->brand
                                    : "";
    std::string language = given.languageText ? RecoveryLanguage(given)
                           : found            ? found->language
                                              : "";
    if (brand.empty() || language.empty()) {
        Complain(port.Name() + ": the update history shows no half-written panel here; name it: " +
                 "vizor recover " + port.Name() + " --brand B --language L");
        return kExitUsage;
    }
    if (const std::string problem = CatalogueKeysProblem(brand, language); !problem.empty()) {
        Complain(problem);
        return kExitUsage;
    }
    // A panel whose firmware answers is no half-written one: an image
    // streamed into it would replace a working firmware, maybe of another
    // language.
    if (!given.force) {
        Identification panel;
        if (const std::string problem = PanelAnswersProblem(port, panel); !problem.empty()) {
            Complain(port.Name() + ": " + problem +
                     (panel.answered ? "; nothing sent. To update it: vizor update " +
                                           port.Name() + " (--force sends the image all the same)"
                                     : "; nothing sent"));
            return kExitFailed;
        }
    }
    const RecoveryImage image = ChooseRecoveryImage(found, brand, language,
                                                    given.data.value_or(""), given.image.value_or(""));
    if (!image.mismatch.empty()) {
        Complain(port.Name() + ": " + image.mismatch);
        if (given.yes || !SomeoneToAsk()) {
            Complain(port.Name() + ": nothing sent; name the image to send with --image FILE");
            return kExitFailed;
        }
    }
    const std::string fileName =
        image.path.empty() ? std::string(FindCatalogueRow(brand, language)->fileName)
                           : FileName(image.path);
    // Only someone at a terminal can answer; a script has decided already.
    if (!given.yes && SomeoneToAsk() &&
        !Confirmed("Reprogram the panel on " + port.Name() + " as " + brand + " " + language +
                   " with " + fileName +
                   (image.recorded ? " (the file the cut-short update was sending)" : "") +
                   "? [y/N] ")) {
        Complain(port.Name() + ": nothing done");
        return kExitFailed;
    }
    // --language as the catalogue's name sets the messages' language as
    // the menu entry would.
    Options options = given;
    if (given.languageText && !given.language) options.language = MenuLanguageOf(language);
    return RunSessions(options, *ports, [&](PortRun& run) {
        run.found.brandKey = brand;
        run.found.languageKey = language;
        run.found.answered = run.found.updatable = true;
        run.identified = true;
        return run.session.StartRecovery(run.Port(), brand, language, image.path);
    });
}

}  // namespace vizor::cli
