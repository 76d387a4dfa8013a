// Reading the panel's identification block: brand edition and firmware
// language, as the image catalogue names them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vizor {

inline constexpr uint32_t kIdentificationAddress = 0x200000;
inline constexpr int kIdentificationSize = 50;

// "Vexa" unless a brand marker says otherwise; the last holding test wins.
std::string BrandKeyOf(std::string_view identification);
// "Italiano" unless an "L:" marker says otherwise; the last marker (in
// table order) found wins.
std::string LanguageKeyOf(std::string_view identification);

}  // namespace vizor
