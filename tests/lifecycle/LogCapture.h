/*
 * Installs a callback in the logger that stores each message with its severity, so a test can
 * search them afterwards. Logging threads append and the test reads under one mutex.
 */
#pragma once
// Collects every log line that passes while alive, with the logger opened up to debug level.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/foundation/Log.h"

namespace lifecycle_test {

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
        // The callback holds `this`, so it is detached before the mutex and the stored lines are
        // destroyed. No callback is installed afterwards.
        sdk::log::setCapture(nullptr);
        sdk::log::setMaxSeverity(previous_);
    }
    // A copy would not be the object whose address the installed callback holds.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every message, one per line.
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const auto& line : lines_) text += line.second + "\n";
        return text;
    }
    // Counts exact matches of the whole text; a message that merely contains it adds nothing.
    int count(sdk::log::Severity severity, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& line : lines_) n += line.first == severity && line.second == message;
        return n;
    }
    bool has(sdk::log::Severity severity, const std::string& message) { return count(severity, message) > 0; }

private:
    sdk::log::Severity previous_;
    std::mutex mutex_;
    std::vector<std::pair<sdk::log::Severity, std::string>> lines_;
};

}  // namespace lifecycle_test
