/*
 * Keeps log records in memory so that a test can query them. The constructor saves the logger's
 * severity limit, sets its own and installs a callback that appends each record under a mutex. The
 * queries take the same mutex, so a test may ask while other threads still log. The destructor
 * removes the callback and puts the saved limit back.
 */
#pragma once
// Collects every log record that passes while alive, with the logger opened up to a given severity.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/foundation/Log.h"

namespace services_test {

class LogCapture {
public:
    explicit LogCapture(sdk::log::Severity level = sdk::log::Severity::debug) : previous_(sdk::log::maxSeverity()) {
        sdk::log::setMaxSeverity(level);
        sdk::log::setCapture([this](sdk::log::Severity s, const std::string& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(s, m);
        });
    }
    ~LogCapture() {
        sdk::log::setCapture(nullptr);
        sdk::log::setMaxSeverity(previous_);
    }
    // The installed callback points at this one object, and a copy's destructor would remove it
    // early.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const auto& line : lines_) text += std::string(sdk::log::severityName(line.first)) + " " + line.second + "\n";
        return text;
    }
    int count(sdk::log::Severity severity, const std::string& message) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        // Adds 1 only when severity and whole message text both match, leading spaces included.
        for (const auto& line : lines_) n += line.first == severity && line.second == message;
        return n;
    }
    bool has(sdk::log::Severity severity, const std::string& message) const { return count(severity, message) > 0; }
    // Whether any record's message starts with the prefix, at any severity.
    bool hasPrefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_) {
            // A message shorter than the prefix compares unequal, so it needs no length check.
            if (line.second.compare(0, prefix.size(), prefix) == 0) return true;
        }
        return false;
    }

private:
    sdk::log::Severity previous_;
    mutable std::mutex mutex_;
    std::vector<std::pair<sdk::log::Severity, std::string>> lines_;
};

}  // namespace services_test
