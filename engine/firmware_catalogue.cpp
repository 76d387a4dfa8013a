/*
 * Holds a fixed table of firmware images keyed by brand and language, each row naming its file and
 * its log name. FirmwareCatalogue hands out the whole table, and FindCatalogueRow looks up one
 * pair by exact comparison. CatalogueKeysProblem turns a failed lookup into a message listing what
 * the table does offer. The rows live in a constexpr array, so returned pointers and spans stay
 * valid for the life of the program.
 */
#include "firmware_catalogue.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vizor {
namespace {

// brand key, language key, file name in Data/, name written to the log
constexpr std::array<CatalogueRow, 35> kCatalogue{{
    {"Vexa", "Italiano", "FWVXI0VRAKAA0I_2d00.mot", "FWVXI0VRAKAA0I_2d00.mot"},
    {"Vexa", "Inglese", "FWVXE0VRAKAA0I_2d00.mot", "FWVXE0VRAKAA0I_2d00"},
    {"Vexa", "Ungherese", "FWVXU0VRAKAA0I_2d00.mot", "FWVXU0VRAKAA0I_2d00"},
    {"Vexa", "Ceco", "FWVXZ0VRAKAA0I_2d00.mot", "FWVXZ0VRAKAA0I_2d00"},
    {"Vexa", "Polacco", "FWVXN0VRAKAA0I_2d00.mot", "FWVXN0VRAKAA0I_2d00"},
    {"Morva", "Italiano", "FWMOI0VRAKAA0I_2d00.mot", "FWMOI0VRAKAA0I_2d00"},
    {"Dromisan", "Spagnolo", "FWDRS0VRAK00WI_2d00.mot", "FWDRS0VRAK00WI_2d00"},
    {"Dromisan", "Portoghese", "FWDRP0VRAK00WI_2d00.mot", "FWDRP0VRAK00WI_2d00"},
    {"Vexa", "Norvegese", "FWVXO0VRAKAA0I_2d00.mot", "FWVXO0VRAKAA0I_2d00"},
    {"Vexa", "Portoghese", "FWVXP0VRAKAA0I_2d00.mot", "FWVXP0VRAKAA0I_2d00"},
    {"Vexa", "Islandese", "FWVXJ0VRAKAA0I_2d00.mot", "FWVXJ0VRAKAA0I_2d00"},
    {"Vexa", "Sloveno", "FWVXY0VRAKAA0I_2d00.mot", "FWVXY0VRAKAA0I_2d00"},
    {"Vexa", "Lituano", "FWVXL0VRAKAA0I_2d00.mot", "FWVXL0VRAKAA0I_2d00"},
    {"Vexa", "Olandese", "FWVXD0VRAKAA0I_2d00.mot", "FWVXD0VRAKAA0I_2d00"},
    {"Taveros", "Olandese", "FWTAD0VRAKAA0I_2d00B.mot", "FWTAD0VRAKAA0I_2d00B"},
    {"Quelts", "Italiano", "FWQUI0VRAKAA0I_2d00.mot", "FWQUI0VRAKAA0I_2d00"},
    {"Quelts", "Inglese", "FWQUE0VRAKAA0I_2d00.mot", "FWQUE0VRAKAA0I_2d00"},
    {"Quelts", "Spagnolo", "FWQUS0VRAKAA0I_2d00.mot", "FWQUS0VRAKAA0I_2d00"},
    {"Vexa", "Spagnolo", "FWVXS0VRAKAA0I_2d00.mot", "FWVXS0VRAKAA0I_2d00"},
    {"Vexa", "Croato", "FWVXC0VRAKAA0I_2d00.mot", "FWVXC0VRAKAA0I_2d00"},
    {"Vexa", "Lettone", "FWVXV0VRAKAA0I_2d00.mot", "FWVXV0VRAKAA0I_2d00"},
    {"Vexa", "Estone", "FWVXT0VRAKAA0I_2d00.mot", "FWVXT0VRAKAA0I_2d00"},
    {"Vexa", "Finlandese", "FWVXH0VRAKAA0I_2d00.mot", "FWVXH0VRAKAA0I_2d00"},
    {"Vexa", "Russo", "FWVXR0VRAKAA0I_2d00.mot", "FWVXR0VRAKAA0I_2d00"},
    {"Vexa", "Tedesco", "FWVXA0VRAKAA0I_2d00.mot", "FWVXA0VRAKAA0I_2d00"},
    {"Vexa", "Francese", "FWVXF0VRAKAA0I_2d00.mot", "FWVXF0VRAKAA0I_2d00"},
    {"Vexa", "Turco", "FWVXK0VRAKAA0I_2d00.mot", "FWVXK0VRAKAA0I_2d00"},
    {"Vexa", "Rumeno", "FWVXQ0VRAKAA0I_2d00.mot", "FWVXQ0VRAKAA0I_2d00"},
    {"Taveros", "Inglese", "FWTAE0VRAKAA0I_2d00B.mot", "FWTAE0VRAKAA0I_2d00B"},
    {"Taveros", "Francese", "FWTAF0VRAKAA0I_2d00B.mot", "FWTAF0VRAKAA0I_2d00B"},
    {"VexaUK", "Inglese", "FWVUE0VRAKAA0I_2d00.mot", "FWVUE0VRAKAA0I_2d00"},
    {"AmboRit", "Inglese", "FWY3E0VRAKAA0I_2d00.mot", "FWY3E0VRAKAA0I_2d00"},
    {"Vexa", "Bulgaro", "FWVXX0VRAKAA0I_2d00.mot", "FWVXX0VRAKAA0I_2d00"},
    {"Vexa", "Serbo", "FWVXM0VRAKAA0I_2d00.mot", "FWVXM0VRAKAA0I_2d00"},
    {"Vexa", "Danese", "FWVXB0VRAKAA0I_2d00.mot", "FWVXB0VRAKAA0I_2d00"},
}};

}  // namespace

// The span covers all 35 rows in table order, read-only.
std::span<const CatalogueRow> FirmwareCatalogue() { return kCatalogue; }

// Scans linearly and compares whole keys byte for byte, so case matters and "vexa" finds nothing.
// It returns the first matching row, or nullptr when the pair is absent.
const CatalogueRow* FindCatalogueRow(std::string_view brandKey, std::string_view languageKey) {
    for (const CatalogueRow& row : kCatalogue) {
        if (row.brandKey == brandKey && row.languageKey == languageKey) return &row;
    }
    return nullptr;
}

namespace {
// Joins the names with ", " in the order given, so {"Vexa", "Morva"} gives "Vexa, Morva" and an
// empty list gives "".
std::string Listed(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::string_view name : names) text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}
// Keeps first-seen order while dropping repeats, so brands come out in the order the table first
// lists them.
void AddOnce(std::vector<std::string_view>& names, std::string_view name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}
}  // namespace

std::string CatalogueKeysProblem(std::string_view brandKey, std::string_view languageKey) {
    // An empty string means the pair is in the table and there is no problem.
    if (FindCatalogueRow(brandKey, languageKey) != nullptr) return {};
    std::vector<std::string_view> brands;
    std::vector<std::string_view> languages;  // of this brand
    // One pass collects every brand and, for the asked brand only, its languages.
    for (const CatalogueRow& row : kCatalogue) {
        AddOnce(brands, row.brandKey);
        // The brand key is compared exactly, so the "VexaUK" row is not gathered for "Vexa".
        if (row.brandKey == brandKey) AddOnce(languages, row.languageKey);
    }
    // No languages means the brand itself is absent. For "Foo" the message lists the seven brands
    // Vexa, Morva, Dromisan, Taveros, Quelts, VexaUK, AmboRit.
    if (languages.empty())
        return "unknown brand \"" + std::string(brandKey) +
               "\"; the catalogue's brands: " + Listed(brands);
    // Here the brand is known but not the language. For "Dromisan" with "Inglese" the message
    // lists its languages "Spagnolo, Portoghese".
    return "brand " + std::string(brandKey) + " has no image in language \"" +
           std::string(languageKey) + "\"; its languages: " + Listed(languages);
}

}  // namespace vizor
