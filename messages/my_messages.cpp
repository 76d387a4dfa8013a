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
    std::array<Block, kLanguageCount> table{};
    table[0] = kItalian;
    for (int language = 2; language <= kLanguageCount; ++language) {
        table[language - 1] = kEnglish;
    }
    return table;
}

// Language (1..24, row language - 1) x message number (0..19).
constexpr std::array<Block, kLanguageCount> MessageTable = BuildMessageTable();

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

constexpr std::string_view kBlankText = "                                        ";
static_assert(kBlankText.size() == static_cast<std::size_t>(kMessageLength));

struct LanguageRow {
    std::string_view key;
    LanguageEntry menu;
};

// Language index - 1 -> language key (Italian name), menu caption, menu item.
constexpr std::array<LanguageRow, kLanguageCount> kLanguages = {{
    {"Italiano", {"ITALIANO", "ITALIANO1"}},  // 1
    {"Inglese", {"ENGLISH", "ENGLISH1"}},  // 2
    {"Ungherese", {"UNGARIAN", "CZECKREP1"}},  // 3
    {"Ceco", {"CZECK REP.", "CZECKREP2"}},  // 4
    {"Spagnolo", {"SPANISH", "SPANISH1"}},  // 5
    {"Portoghese", {"PORTUGUESE", "PORTUGUESE1"}},  // 6
    {"Polacco", {"POLISH", "POLISH1"}},  // 7
    {"Norvegese", {"NORWEGIAN", "N1"}},  // 8
    {"Islandese", {"ICELANDIC", "ICELANDIC1"}},  // 9
    {"Sloveno", {"SLOVENIAN", "SLOVENIAN1"}},  // 10
    {"Lituano", {"LITUANIAN", "LITUANIAN1"}},  // 11
    {"Olandese", {"DUTCH", "OLANDESE1"}},  // 12
    {"Croato", {"CROATIAN", "Croatian"}},  // 13
    {"Lettone", {"LATVIAN", "LATVIAN1"}},  // 14
    {"Estone", {"ESTONIAN", "ESTONIAN1"}},  // 15
    {"Finlandese", {"FINNISH", "F1"}},  // 16
    {"Russo", {"RUSSIAN", "R1"}},  // 17
    {"Tedesco", {"GERMAN", "GERMAN1"}},  // 18
    {"Francese", {"FRENCH", "FRENCH1"}},  // 19
    {"Turco", {"TURKISH", "URKISH1"}},  // 20
    {"Bulgaro", {"BULGARIAN", "BULGARIAN1"}},  // 21
    {"Rumeno", {"ROMANIAN", "ROMANIAN1"}},  // 22
    {"Serbo", {"SERBIAN", "SERBIAN1"}},  // 23
    {"Danese", {"DANISH", "DANISH1"}},  // 24
}};

constexpr bool InRange(int value, int first, int last) {
    return value >= first && value <= last;
}

}  // namespace

std::string_view MessageText(int language, int number) {
    if (!InRange(language, 1, kLanguageCount) || !InRange(number, 0, kMessageCount - 1)) {
        return kBlankText;
    }
    return MessageTable[static_cast<std::size_t>(language - 1)][static_cast<std::size_t>(number)];
}

std::string_view LanguageKeyForIndex(int index) {
    if (!InRange(index, 1, kLanguageCount)) {
        return {};
    }
    return kLanguages[static_cast<std::size_t>(index - 1)].key;
}

LanguageEntry LanguageMenuEntry(int index) {
    if (!InRange(index, 1, kLanguageCount)) {
        return {};
    }
    return kLanguages[static_cast<std::size_t>(index - 1)].menu;
}

}  // namespace my_messages
