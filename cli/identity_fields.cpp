/*
 * Fills the identity fields shared by the JSON objects of update and identify, and builds the note
 * shown when --language picks a language other than the one read from the panel's block.
 */
#include "identity_fields.h"

#include "identification.h"
#include "my_messages.h"

namespace vizor::cli {

void PutIdentity(Json& object, const Identification& found, const Options& options) {
    object["answered"] = found.answered;
    object["updatable"] = found.updatable;
    object["identification"] = found.text;
    // The brand and both language fields stay null unless the panel is updatable.
    object["brand"] = found.updatable ? Json(found.brandKey) : Json();
    object["language_key"] = found.updatable ? Json(found.languageKey) : Json();
    object["language"] = found.updatable ? Json(std::string(my_messages::LanguageName(
                                               found.languageKey, MessageLanguage(options))))
                                         : Json();
    object["language_chosen"] = options.language.has_value();
}

// There is no note without --language or for a panel that is not updatable. Otherwise the key read
// from the panel's block is compared with the chosen key, and both are named in the reader's
// message language.
std::string LanguageOverride(const Identification& found, const Options& options) {
    if (!options.language || !found.updatable) return {};
    const std::string own = LanguageKeyOf(found.block);
    if (own == found.languageKey) return {};
    const uint8_t reader = MessageLanguage(options);
    return "the panel's firmware is in " + std::string(my_messages::LanguageName(own, reader)) +
           "; the " + std::string(my_messages::LanguageName(found.languageKey, reader)) +
           " image is chosen (--language)";
}

}  // namespace vizor::cli
