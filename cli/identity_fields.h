// What update and identify both say of an identification: its JSON
// fields, and the note when --language overrides the panel's own.
#pragma once

#include <string>

#include "json_event.h"
#include "options.h"
#include "update_session.h"

namespace vizor::cli {

// The identity fields of an identification, null for a panel that did not
// give one: a default brand is no panel's brand.
void PutIdentity(Json& object, const Identification& found, const Options& options);
// "the panel's firmware is in English; the German image is sent (--language)",
// or "" when the choice and the panel agree.
std::string LanguageOverride(const Identification& found, const Options& options);

}  // namespace vizor::cli
