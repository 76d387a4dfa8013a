// Reading the panel's identification block and what it says.
#include "identification.h"

#include <array>
#include <cstdint>

#include "log_text.h"
#include "my_messages.h"
#include "panel_interface.h"
#include "update_session.h"

namespace vizor {
namespace {

// marker looked for anywhere in the block, brand key it gives
struct BrandMarker {
    std::string_view marker;
    std::string_view brandKey;
};
constexpr std::array<BrandMarker, 6> kBrandMarkers{{
    {"Vexa", "Vexa"},
    {"Morva", "Morva"},
    {"Dromi", "Dromisan"},
    {"Quelt", "Quelts"},
    {"VXUK", "VexaUK"},
    {"Ambo", "AmboRit"},
}};
// A block whose last character is this belongs to the Taveros edition.
constexpr char kTaverosLastChar = 'N';

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string BrandKeyOf(std::string_view identification) {
    std::string_view key = "Vexa";
    for (const BrandMarker& row : kBrandMarkers)
        if (Contains(identification, row.marker)) key = row.brandKey;
    if (identification.size() == static_cast<size_t>(kIdentificationSize) &&
        identification.back() == kTaverosLastChar)
        key = "Taveros";
    return std::string(key);
}

std::string LanguageKeyOf(std::string_view identification) {
    std::string_view key = my_messages::LanguageKeyForIndex(1);
    // In table order, so the last marker found wins; Italian has none.
    for (const my_messages::LanguageRow& row : my_messages::Languages()) {
        if (row.marker == '\0') continue;
        const char marker[] = {'L', ':', row.marker};
        if (Contains(identification, std::string_view(marker, 3))) key = row.key;
    }
    return std::string(key);
}

Identification IdentifyPanel(const PortRef& port, std::optional<uint8_t> menuLanguage) {
    std::array<uint8_t, kIdentificationSize> block{};
    scomm::TComm link;
    const uint8_t failed =
        port.device.empty()
            ? panel_link::ReadPanelMemory(link, static_cast<uint8_t>(port.number),
                                          kIdentificationAddress, kIdentificationSize, block.data())
            : panel_link::ReadPanelMemoryOnDevice(link, port.device, kIdentificationAddress,
                                                  kIdentificationSize, block.data());
    Identification found;
    // The read's result code says nothing the block does not: a failed read
    // leaves it all zeros. A port that did not open is worth saying, though.
    if (failed != 0 && link.OsErrno != 0) found.portFailure = scomm::DescribeOpenFailure(link);
    found.block.assign(block.begin(), block.end());
    const std::string& text = found.block;
    found.text = BytesAsLogLine(block.data(), block.size());
    found.brandKey = "Vexa";
    found.languageKey = "Italiano";
    found.answered = Contains(text, "FW");
    found.updatable = found.answered && Contains(text, "FW:02.00");
    if (found.updatable) {
        found.brandKey = BrandKeyOf(text);
        found.languageKey = LanguageKeyOf(text);
        if (menuLanguage) found.languageKey = my_messages::LanguageKeyForIndex(*menuLanguage);
    }
    return found;
}

}  // namespace vizor
