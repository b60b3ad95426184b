#pragma once
// One line per library call, appended to the file named by ORLIX_MM_TRACE, so that tests of a
// program driving the library can see which calls it made with which arguments.
#include <cstdint>
#include <string>

#include "sim/matchmaking/OrlixPCMatchmaking.h"

namespace sim::matchmaking {

class CallTrace {
public:
    void setPath(std::string path) { path_ = std::move(path); }
    bool enabled() const { return !path_.empty(); }
    void write(const std::string& line) const;

    // Argument formats: a text as a quoted UTF-8 string with escapes (null: null), bytes as hex.
    static std::string text(const char16_t* value);
    static std::string bytes(const void* data, int32_t length);
    static std::string pairs(const MetadataPair* pairs, int32_t count);

private:
    std::string path_;
};

}  // namespace sim::matchmaking
