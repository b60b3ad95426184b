/*
 * Turns the ORLIX_MM_ environment variables into one SimSettings value. Numbers pass a strict
 * parser that swaps malformed or out-of-range text for a default, so a mistyped number acts like
 * an unset one.
 */
#include "sim/matchmaking/SimSettings.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace sim::matchmaking {
namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A whole decimal number in [min, max], else the fallback.
long parseOr(const std::string& text, long min, long max, long fallback) {
    if (text.empty()) return fallback;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // Text left after the digits is refused: "5x" stops end at 'x' and gives the fallback.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < min || value > max) return fallback;
    return value;
}

}  // namespace

SimSettings SimSettings::fromEnvironment() {
    SimSettings settings;
    settings.tracePath = env("ORLIX_MM_TRACE");
    settings.connectDelayTurns = static_cast<int>(parseOr(env("ORLIX_MM_CONNECT_DELAY"), 0, 100000, 0));

    std::string drop = env("ORLIX_MM_DROP_AFTER");
    std::string reason;
    // "20:7" splits into 20 turns and reason 7; a bare "20" leaves reason empty, so 12 applies.
    if (auto colon = drop.find(':'); colon != std::string::npos) {
        reason = drop.substr(colon + 1);
        drop.resize(colon);
    }
    settings.dropAfterTurns = static_cast<int>(parseOr(drop, 0, 100000, -1));
    settings.dropReason = static_cast<int32_t>(parseOr(reason, INT32_MIN, INT32_MAX, 12));

    settings.inviteAfterTurns = static_cast<int>(parseOr(env("ORLIX_MM_INVITE_AFTER"), 0, 100000, -1));

    std::istringstream names(env("ORLIX_MM_FAIL_EVENTS"));
    for (std::string name; std::getline(names, name, ',');) {
        // Skips the empty names that ",," yields; blanks are not trimmed.
        if (!name.empty()) settings.failEvents.insert(name);
    }
    return settings;
}

}  // namespace sim::matchmaking
