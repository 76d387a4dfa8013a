// Operator message catalogue: 20 messages in 24 language blocks, each text
// exactly 40 characters, blanks included. Block 1 Italian, 2 English,
// 3..24 English again.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace my_messages {

constexpr int kLanguageCount = 24;
constexpr int kMessageCount = 20;
constexpr int kMessageLength = 40;

// Language 1..24, number 0..19 -> the 40-character text. Out-of-range
// arguments give 40 blanks rather than reading outside the table.
std::string_view MessageText(int language, int number);

// Language index 1..24 -> Italian language name ("Italiano", "Inglese", ...).
// Out of range gives "".
std::string_view LanguageKeyForIndex(int index);

// The name a reader of `readerLanguage` (1..24) gives the language of
// catalogue key `key`: the key itself for Italian readers, the English
// name for the others ("Inglese" -> "English"). An unknown key is given
// back as it is.
std::string_view LanguageName(std::string_view key, int readerLanguage);

// The language menu: caption and item name of entry `index` (1..24).
struct LanguageEntry {
    std::string_view caption;  // "ITALIANO", "UNGARIAN", ...
    std::string_view item;     // "ITALIANO1", "CZECKREP1", ...
};
LanguageEntry LanguageMenuEntry(int index);

// One language, everything the tool knows of it in one row: the panel's
// identification marks its firmware language with "L:" and the marker
// letter (none for Italian, the default); the key names the language in
// the image catalogue; the menu shows the caption.
struct LanguageRow {
    int index;             // 1..24, the window's language index
    char marker;           // after "L:" in the identification; '\0': none
    std::string_view key;  // "Italiano", "Inglese", ...
    LanguageEntry menu;
};
// The 24 rows, by index.
const std::array<LanguageRow, kLanguageCount>& Languages();

}  // namespace my_messages
