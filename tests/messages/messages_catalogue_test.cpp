/*
 * Checks the message catalogue and the language table of my_messages against wording written out
 * in this test. Every message text must be exactly 40 printable ASCII characters. For most
 * messages that is the wording from the two tables padded with blanks, while Expected builds
 * messages 1 and 4 directly. Languages 3 to kLanguageCount must repeat language 2, and language or
 * message numbers out of range must give 40 blanks. Each language row is compared both through
 * Languages() and through the two lookup helpers, and out-of-range indices must give empty texts.
 */
#include "my_messages.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace {

using my_messages::kLanguageCount;
using my_messages::kMessageCount;
using my_messages::kMessageLength;
using my_messages::LanguageKeyForIndex;
using my_messages::LanguageMenuEntry;
using my_messages::MessageText;

// Message number -> wording without its trailing blanks. Messages 1 (centred)
// and 4 (all blanks) are checked exactly on their own.
constexpr std::array<std::string_view, 20> kItalianWording = {
    "Impossibile aprire la Porta Seriale !!",
    "",
    "Collegare la seriale o USB alla centrale",
    "Versione NON Aggiornabile",
    "",
    "Aggiornamento Interrotto !!!!",
    "SINCRONISMO OK.........",
    "Programmazione in Corso ....",
    "Errore di comunicazione!",
    "Programmazione Completata con Successo",
    "ERRORE PROGRAMAZIONE !!!!!!",
    "Resettate il microprocessore della",
    "centrale (pulsante sulla scheda madre)",
    "e premi il tasto CONTINUA",
    "ATTENZIONE !!!",
    "L operazione potrebbe richiedere tempo",
    "NON INTERROMPERLA PER NESSUN MOTIVO!",
    "ERRORE DI COMUNICAZIONE",
    "Verificare collegamento e settaggio",
    "porta seriale",
};

// Language 2's wording, indexed by message number like the Italian table; entry 10 keeps the
// Italian words, and entries 1 and 4 stay empty because Expected never reads them.
constexpr std::array<std::string_view, 20> kEnglishWording = {
    "Unable to Open Serial Port !!!",
    "",
    "Connect the Serial or USB to Panel",
    "Panel release NOT Updatable",
    "",
    "Updating aborted !!!!",
    "SYNCRONIZED .........",
    "Programming in Progress ....",
    "Comunication Error !",
    "Programming succesfully",
    "ERRORE PROGRAMMAZIONE !!!",
    "Reset the panel microprocessor",
    "(button on the main board)",
    "And then prees CONTINUE",
    "WARNING!!",
    "The Operation may need a lot of time",
    "DO NOT STOP IT FOR ANY REASON!!!",
    "Comunication error !!!",
    "Please check cable and serial port",
    "setting",
};

// Builds a run of count spaces; it is only called here with small positive counts (15, 16, 17,
// 40).
std::string Blanks(int count) { return std::string(static_cast<std::size_t>(count), ' '); }

std::string Padded(std::string_view wording) {
    std::string text(wording);
    // Pads up to kMessageLength with blanks; a wording already 40 characters long, such as Italian
    // message 2, comes back unchanged.
    text.resize(static_cast<std::size_t>(kMessageLength), ' ');
    return text;
}

std::string Expected(int language, int number) {
    if (number == 1) {
        // Both captions add up to 40 characters: 15 + 8 + 17 for Italian, 16 + 8 + 16 for English,
        // so the Italian one sits one blank further left.
        return language == 1 ? Blanks(15) + "CONTINUA" + Blanks(17)
                             : Blanks(16) + "CONTINUE" + Blanks(16);
    }
    if (number == 4) {
        return Blanks(40);
    }
    // Every language other than 1 reads the English table, which is what makes blocks 3 to 24
    // expected to equal English here as well.
    const auto& wording = language == 1 ? kItalianWording : kEnglishWording;
    // The number is not range-checked; the only caller passes 0 to kMessageCount - 1, and the
    // arrays hold 20 entries.
    return Padded(wording[static_cast<std::size_t>(number)]);
}

TEST(MessageCatalogue, EveryTextIsItsWordingPaddedToFortyCharacters) {
    for (int language = 1; language <= kLanguageCount; ++language) {
        for (int number = 0; number < kMessageCount; ++number) {
            SCOPED_TRACE("language " + std::to_string(language) + " message " +
                         std::to_string(number));
            const std::string_view text = MessageText(language, number);
            // ASSERT_EQ returns from the whole test on a wrong length, so the character and
            // wording checks never run on a text of the wrong size.
            ASSERT_EQ(text.size(), 40u);
            EXPECT_EQ(std::string(text), Expected(language, number));
            for (char c : text) {
                // 0x20 to 0x7E is the printable ASCII range, so any accented letter or control
                // byte fails here.
                EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "code " << int(c);
            }
        }
    }
}

TEST(MessageCatalogue, BlocksThreeToTwentyFourRepeatEnglishBlock) {
    for (int language = 3; language <= kLanguageCount; ++language) {
        for (int number = 0; number < kMessageCount; ++number) {
            // Compares each block with language 2's own texts rather than with kEnglishWording, so
            // the repetition is checked apart from the wording tables.
            EXPECT_EQ(MessageText(language, number), MessageText(2, number))
                << "language " << language << " message " << number;
        }
    }
}

TEST(MessageCatalogue, EdgeTextsShownExactly) {
    struct Case {
        int language;
        int number;
        std::string_view text;
    };
    // Languages 18 and 24 stand for the repeated blocks; every expected text carries its trailing
    // blanks up to 40 characters.
    const Case cases[] = {
        // Double M and three marks in English, single M and six in Italian.
        {2, 10, "ERRORE PROGRAMMAZIONE !!!               "},
        {24, 10, "ERRORE PROGRAMMAZIONE !!!               "},
        {1, 10, "ERRORE PROGRAMAZIONE !!!!!!             "},
        // The button caption, centred.
        {1, 1, "               CONTINUA                 "},
        {2, 1, "                CONTINUE                "},
        {18, 1, "                CONTINUE                "},
        // Fills the whole line with no blank.
        {1, 2, "Collegare la seriale o USB alla centrale"},
        // No apostrophe: a blank stands in for it.
        {1, 15, "L operazione potrebbe richiedere tempo  "},
        // What "GERMAN" shows at start.
        {18, 2, "Connect the Serial or USB to Panel      "},
        {18, 13, "And then prees CONTINUE                 "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageText(c.language, c.number), c.text)
            << "language " << c.language << " message " << c.number;
    }
}

TEST(MessageCatalogue, MessageFourIsABlankLineNotAnEmptyOne) {
    for (int language : {1, 2, 24}) {
        const std::string_view text = MessageText(language, 4);
        // An empty view would also differ from 40 blanks, but this states the rule on its own:
        // message 4 has the full line length.
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text, std::string_view(Blanks(40)));
    }
}

TEST(MessageCatalogue, OutOfRangeArgumentsGiveFortyBlanks) {
    const std::pair<int, int> cases[] = {
        {0, 0}, {-1, 2}, {25, 2}, {1, -1}, {1, 20}, {2, 20}, {24, 20}, {1000, 1000},
    };
    for (auto [language, number] : cases) {
        EXPECT_EQ(MessageText(language, number), std::string_view(Blanks(40)))
            << "language " << language << " message " << number;
    }
}

// The one language table, row by row: index, identification marker, key,
// menu caption and item name.
TEST(LanguageTable, EveryRowAsItsSourceHasIt) {
    struct Row {
        char marker;  // after "L:"; '\0': none
        std::string_view key;
        std::string_view caption;
        std::string_view item;
    };
    // Row i - 1 describes language index i; only Italian has no marker, written as '\0'.
    const std::array<Row, 24> rows = {{
        {'\0', "Italiano", "ITALIANO", "ITALIANO1"},
        {'E', "Inglese", "ENGLISH", "ENGLISH1"},
        {'U', "Ungherese", "UNGARIAN", "CZECKREP1"},
        {'Z', "Ceco", "CZECK REP.", "CZECKREP2"},
        {'S', "Spagnolo", "SPANISH", "SPANISH1"},
        {'P', "Portoghese", "PORTUGUESE", "PORTUGUESE1"},
        {'N', "Polacco", "POLISH", "POLISH1"},
        {'O', "Norvegese", "NORWEGIAN", "N1"},
        {'J', "Islandese", "ICELANDIC", "ICELANDIC1"},
        {'Y', "Sloveno", "SLOVENIAN", "SLOVENIAN1"},
        {'L', "Lituano", "LITUANIAN", "LITUANIAN1"},
        {'D', "Olandese", "DUTCH", "OLANDESE1"},
        {'C', "Croato", "CROATIAN", "Croatian"},
        {'V', "Lettone", "LATVIAN", "LATVIAN1"},
        {'T', "Estone", "ESTONIAN", "ESTONIAN1"},
        {'H', "Finlandese", "FINNISH", "F1"},
        {'R', "Russo", "RUSSIAN", "R1"},
        {'A', "Tedesco", "GERMAN", "GERMAN1"},
        {'F', "Francese", "FRENCH", "FRENCH1"},
        {'K', "Turco", "TURKISH", "URKISH1"},
        {'X', "Bulgaro", "BULGARIAN", "BULGARIAN1"},
        {'Q', "Rumeno", "ROMANIAN", "ROMANIAN1"},
        {'M', "Serbo", "SERBIAN", "SERBIAN1"},
        {'B', "Danese", "DANISH", "DANISH1"},
    }};
    for (int index = 1; index <= kLanguageCount; ++index) {
        SCOPED_TRACE(index);
        const Row& row = rows[static_cast<std::size_t>(index - 1)];
        // Languages() is indexed from zero while language indices start at 1, hence the same index
        // - 1 as for rows.
        const my_messages::LanguageRow& table = my_messages::Languages()[static_cast<std::size_t>(index - 1)];
        EXPECT_EQ(table.index, index);
        EXPECT_EQ(table.marker, row.marker);
        EXPECT_EQ(table.key, row.key);
        EXPECT_EQ(table.menu.caption, row.caption);
        EXPECT_EQ(table.menu.item, row.item);
        // The two lookup helpers must agree with the table row for the same index.
        EXPECT_EQ(LanguageKeyForIndex(index), row.key);
        EXPECT_EQ(LanguageMenuEntry(index).caption, row.caption);
        EXPECT_EQ(LanguageMenuEntry(index).item, row.item);
    }
}

TEST(LanguageTable, OutOfRangeIndexGivesEmptyTexts) {
    // 0 and negative numbers lie below the first index, 25 and 255 above the last.
    for (int index : {-1, 0, 25, 255}) {
        EXPECT_EQ(LanguageKeyForIndex(index), "") << "index " << index;
        const my_messages::LanguageEntry entry = LanguageMenuEntry(index);
        EXPECT_TRUE(entry.caption.empty()) << "index " << index;
        EXPECT_TRUE(entry.item.empty()) << "index " << index;
    }
}

}  // namespace
