/*
 * Holds the operator message catalogue and the language list as compile-time tables, looked up by
 * 1-based language index. MessageTable puts the Italian block in row 0 and copies the English
 * block into every other row. Static asserts check at compile time that every text is exactly 40
 * characters and that the language rows sit in index order, so lookups can use index - 1 directly.
 * Each public lookup checks its arguments with InRange first. Out-of-range input gets a blank
 * text, an empty view or an empty entry rather than an out-of-bounds read.
 */
#include "my_messages.h"

#include <array>
#include <cstddef>

namespace my_messages {

namespace {

using Block = std::array<std::string_view, kMessageCount>;

// Italian block: message number -> the 40 characters shown, blanks included.
constexpr Block kItalian = {
    "Impossibile aprire la Porta Seriale !!  ",  // 0
    "               CONTINUA                 ",  // 1
    "Collegare la seriale o USB alla centrale",  // 2
    "Versione NON Aggiornabile               ",  // 3
    "                                        ",  // 4
    "Aggiornamento Interrotto !!!!           ",  // 5
    "SINCRONISMO OK.........                 ",  // 6
    "Programmazione in Corso ....            ",  // 7
    "Errore di comunicazione!                ",  // 8
    "Programmazione Completata con Successo  ",  // 9
    "ERRORE PROGRAMAZIONE !!!!!!             ",  // 10
    "Resettate il microprocessore della      ",  // 11
    "centrale (pulsante sulla scheda madre)  ",  // 12
    "e premi il tasto CONTINUA               ",  // 13
    "ATTENZIONE !!!                          ",  // 14
    "L operazione potrebbe richiedere tempo  ",  // 15
    "NON INTERROMPERLA PER NESSUN MOTIVO!    ",  // 16
    "ERRORE DI COMUNICAZIONE                 ",  // 17
    "Verificare collegamento e settaggio     ",  // 18
    "porta seriale                           ",  // 19
};

// English block: message number -> the 40 characters shown, blanks included.
constexpr Block kEnglish = {
    "Unable to Open Serial Port !!!          ",  // 0
    "                CONTINUE                ",  // 1
    "Connect the Serial or USB to Panel      ",  // 2
    "Panel release NOT Updatable             ",  // 3
    "                                        ",  // 4
    "Updating aborted !!!!                   ",  // 5
    "SYNCRONIZED .........                   ",  // 6
    "Programming in Progress ....            ",  // 7
    "Comunication Error !                    ",  // 8
    "Programming succesfully                 ",  // 9
    "ERRORE PROGRAMMAZIONE !!!               ",  // 10
    "Reset the panel microprocessor          ",  // 11
    "(button on the main board)              ",  // 12
    "And then prees CONTINUE                 ",  // 13
    "WARNING!!                               ",  // 14
    "The Operation may need a lot of time    ",  // 15
    "DO NOT STOP IT FOR ANY REASON!!!        ",  // 16
    "Comunication error !!!                  ",  // 17
    "Please check cable and serial port      ",  // 18
    "setting                                 ",  // 19
};

// Language 1 is Italian; 2 and every later language show the English texts.
constexpr std::array<Block, kLanguageCount> BuildMessageTable() {
    // Row 0 and rows 1..23 are all assigned below, so no row keeps the empty views from
    // value-initialisation.
    std::array<Block, kLanguageCount> table{};
    table[0] = kItalian;
    // Inclusive upper bound: language 24 fills row 23, the last one, and language 2 fills row 1.
    for (int language = 2; language <= kLanguageCount; ++language) {
        table[language - 1] = kEnglish;
    }
    return table;
}

// Language (1..24, row language - 1) x message number (0..19).
constexpr std::array<Block, kLanguageCount> MessageTable = BuildMessageTable();

// This runs at compile time, so a text of the wrong length stops the build. MessageText can
// therefore always hand back exactly 40 characters.
constexpr bool AllTextsFullLength() {
    for (const Block& block : MessageTable) {
        for (std::string_view text : block) {
            if (text.size() != static_cast<std::size_t>(kMessageLength)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(AllTextsFullLength(), "every catalogue text must be exactly 40 characters");

// Returned for out-of-range lookups, so callers still get the fixed 40-character width they lay
// text out with.
constexpr std::string_view kBlankText = "                                        ";
static_assert(kBlankText.size() == static_cast<std::size_t>(kMessageLength));

// index, marker letter after "L:", language key, menu caption, menu item
constexpr std::array<LanguageRow, kLanguageCount> kLanguages = {{
    {1, '\0', "Italiano", {"ITALIANO", "ITALIANO1"}},
    {2, 'E', "Inglese", {"ENGLISH", "ENGLISH1"}},
    {3, 'U', "Ungherese", {"UNGARIAN", "CZECKREP1"}},
    {4, 'Z', "Ceco", {"CZECK REP.", "CZECKREP2"}},
    {5, 'S', "Spagnolo", {"SPANISH", "SPANISH1"}},
    {6, 'P', "Portoghese", {"PORTUGUESE", "PORTUGUESE1"}},
    {7, 'N', "Polacco", {"POLISH", "POLISH1"}},
    {8, 'O', "Norvegese", {"NORWEGIAN", "N1"}},
    {9, 'J', "Islandese", {"ICELANDIC", "ICELANDIC1"}},
    {10, 'Y', "Sloveno", {"SLOVENIAN", "SLOVENIAN1"}},
    {11, 'L', "Lituano", {"LITUANIAN", "LITUANIAN1"}},
    {12, 'D', "Olandese", {"DUTCH", "OLANDESE1"}},
    {13, 'C', "Croato", {"CROATIAN", "Croatian"}},
    {14, 'V', "Lettone", {"LATVIAN", "LATVIAN1"}},
    {15, 'T', "Estone", {"ESTONIAN", "ESTONIAN1"}},
    {16, 'H', "Finlandese", {"FINNISH", "F1"}},
    {17, 'R', "Russo", {"RUSSIAN", "R1"}},
    {18, 'A', "Tedesco", {"GERMAN", "GERMAN1"}},
    {19, 'F', "Francese", {"FRENCH", "FRENCH1"}},
    {20, 'K', "Turco", {"TURKISH", "URKISH1"}},
    {21, 'X', "Bulgaro", {"BULGARIAN", "BULGARIAN1"}},
    {22, 'Q', "Rumeno", {"ROMANIAN", "ROMANIAN1"}},
    {23, 'M', "Serbo", {"SERBIAN", "SERBIAN1"}},
    {24, 'B', "Danese", {"DANISH", "DANISH1"}},
}};

// The languages by index, as an English reader calls them.
constexpr std::array<std::string_view, kLanguageCount> kEnglishNames = {
    "Italian",  "English",   "Hungarian", "Czech",     "Spanish",    "Portuguese",
    "Polish",   "Norwegian", "Icelandic", "Slovenian", "Lithuanian", "Dutch",
    "Croatian", "Latvian",   "Estonian",  "Finnish",   "Russian",    "German",
    "French",   "Turkish",   "Bulgarian", "Romanian",  "Serbian",    "Danish",
};

// Lookups reach a language's row as kLanguages[index - 1]; this check keeps that access pointing
// at the row whose index field matches.
constexpr bool RowsInIndexOrder() {
    for (std::size_t i = 0; i < kLanguages.size(); ++i) {
        if (kLanguages[i].index != static_cast<int>(i) + 1) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInIndexOrder(), "row i describes language index i");

// Both bounds are inclusive: InRange(24, 1, 24) is true and InRange(0, 1, 24) is false.
constexpr bool InRange(int value, int first, int last) {
    return value >= first && value <= last;
}

}  // namespace

std::string_view MessageText(int language, int number) {
    // Example: MessageText(3, 7) passes both checks and reads row 2, which is the English block.
    // MessageText(25, 0) and MessageText(1, 20) both fail a check and get 40 blanks.
    if (!InRange(language, 1, kLanguageCount) || !InRange(number, 0, kMessageCount - 1)) {
        return kBlankText;
    }
    return MessageTable[static_cast<std::size_t>(language - 1)][static_cast<std::size_t>(number)];
}

// Example: index 4 gives "Ceco"; index 0 or 25 gives an empty view.
std::string_view LanguageKeyForIndex(int index) {
    if (!InRange(index, 1, kLanguageCount)) {
        return {};
    }
    return kLanguages[static_cast<std::size_t>(index - 1)].key;
}

// The table is a namespace-scope constant, so the returned reference stays valid for the whole
// run.
const std::array<LanguageRow, kLanguageCount>& Languages() { return kLanguages; }

// Italian readers (language 1) get the key unchanged. Anyone else gets the English name at the
// matching row's index - 1: "Ceco" is found in row index 4, which gives kEnglishNames[3], "Czech".
// A key with no matching row comes back as it is.
std::string_view LanguageName(std::string_view key, int readerLanguage) {
    if (readerLanguage == 1) return key;
    for (const LanguageRow& row : kLanguages)
        if (row.key == key) return kEnglishNames[static_cast<std::size_t>(row.index - 1)];
    return key;
}

// An index outside 1..24 gives an entry with both views empty.
LanguageEntry LanguageMenuEntry(int index) {
    if (!InRange(index, 1, kLanguageCount)) {
        return {};
    }
    return kLanguages[static_cast<std::size_t>(index - 1)].menu;
}

}  // namespace my_messages
