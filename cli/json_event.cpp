/*
 * Builds what every JSON line shares: a local ISO 8601 time with milliseconds and a colon in the
 * offset, a base object holding format, kind, time and an optional port, null for empty text, the
 * authenticity object, and the one-line dump.
 */
#include "json_event.h"

#include <cstdio>
#include <ctime>

#include "process_facts.h"

namespace vizor::cli {

std::string LocalIsoTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const std::tm local = LocalTime(seconds);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    // This is the millisecond part of the time since the epoch, which strftime's seconds
    // resolution cannot show.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    // ISO 8601's extended form wants a colon in the offset (+01:00).
    const std::string zone = UtcOffset(seconds);
    char full[64];
    // The offset is split after its third character: %.3s copies the sign and hours, and %.2s
    // copies the minutes from index 3. An offset such as "+0100" therefore becomes "+01:00".
    std::snprintf(full, sizeof full, "%s.%03d%.3s:%.2s", stamp, static_cast<int>(ms), zone.c_str(),
                  zone.c_str() + 3);
    return full;
}

nlohmann::ordered_json JsonEvent(std::string_view kind, const std::optional<std::string>& port) {
    nlohmann::ordered_json object;
    object["format"] = kJsonFormat;
    object["kind"] = kind;
    object["time"] = LocalIsoTime(std::chrono::system_clock::now());
    if (port) object["port"] = *port;
    return object;
}

nlohmann::ordered_json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

std::string JsonLine(const nlohmann::ordered_json& object) {
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json AuthenticityObject(const ImageAuthenticity& authenticity) {
    nlohmann::ordered_json object;
    object["status"] = authenticity.StatusName();
    object["key_id"] = TextOrNull(authenticity.keyId);
    object["list"] = TextOrNull(authenticity.listPath);
    object["problem"] = TextOrNull(authenticity.problem);
    return object;
}

}  // namespace vizor::cli
