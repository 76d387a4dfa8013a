// The command line's JSON lines: one shape for every command, so a script
// reads them all with one parser. Every object carries the format version,
// its kind, its time (ISO 8601 with the local offset) and, where there is
// one, its port; a value that is not known is null.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "image_authenticity.h"

namespace vizor::cli {

// Raised whenever a field changes meaning or goes away; new fields and new
// kinds leave it as it is.
inline constexpr int kJsonFormat = 1;

using Json = nlohmann::ordered_json;

// "2026-12-13T06:11:27.775+01:00"
std::string LocalIsoTime(std::chrono::system_clock::time_point when);

// An object with format, kind, time and (when given) port filled in.
nlohmann::ordered_json JsonEvent(std::string_view kind, const std::optional<std::string>& port);

// A string, or null when empty.
nlohmann::ordered_json TextOrNull(const std::string& text);

// An image against its checksum list: status ("signed", "listed",
// "no-list", "refused"), key_id, list, problem (null when not known).
nlohmann::ordered_json AuthenticityObject(const ImageAuthenticity& authenticity);

// The object as one line: bytes that are not UTF-8 (a device path, a
// file name) become U+FFFD, so the line is always valid JSON.
std::string JsonLine(const nlohmann::ordered_json& object);

}  // namespace vizor::cli
