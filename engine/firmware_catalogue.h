// Which firmware image fits which panel: brand edition and firmware
// language -> image file under Data/.
#pragma once

#include <span>
#include <string_view>

namespace vizor {

struct CatalogueRow {
    std::string_view brandKey;
    std::string_view languageKey;
    std::string_view fileName;
    std::string_view loggedName;
};

// The rows in search order.
std::span<const CatalogueRow> FirmwareCatalogue();

// The row whose keys equal both texts exactly (case matters), or null.
const CatalogueRow* FindCatalogueRow(std::string_view brandKey, std::string_view languageKey);

}  // namespace vizor
