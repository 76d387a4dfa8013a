#include "json_event.h"

#include <cstdio>
#include <ctime>

namespace vizor::cli {

std::string LocalIsoTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    // tm_gmtoff is what %z prints, but %z leaves out the colon ISO 8601's
    // extended form wants.
    const int offset = static_cast<int>(local.tm_gmtoff / 60);
    const int magnitude = (offset < 0 ? -offset : offset) % (24 * 60);
    char full[64];
    std::snprintf(full, sizeof full, "%s.%03d%c%02d:%02d", stamp, static_cast<int>(ms),
                  offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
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

}  // namespace vizor::cli
