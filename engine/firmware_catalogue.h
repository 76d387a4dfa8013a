// Which firmware image fits which panel: brand edition and firmware
// language -> image file under Data/.
#pragma once

#include <span>
#include <string>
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

// "" when a row has both keys; else what is wrong, in the catalogue's own
// names: an unknown brand lists the brands, an unknown language the
// languages of that brand, a pair with no image the brand's languages.
std::string CatalogueKeysProblem(std::string_view brandKey, std::string_view languageKey);

}  // namespace vizor
