/*
 * Records what the logger emits for as long as an object lives. Construction saves the severity
 * limit, raises it to verbose and installs a callback that appends each line under a mutex;
 * destruction undoes both. Queries filter a snapshot copied under the same mutex, so they don't
 * hold it while comparing.
 */
#pragma once
// Captures the log lines of one test through the logger's test seam, at every severity.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/foundation/Log.h"

namespace records_test {

class LogCapture {
public:
    using Line = std::pair<sdk::log::Severity, std::string>;

    LogCapture() : previous_(sdk::log::maxSeverity()) {
        sdk::log::setMaxSeverity(sdk::log::Severity::verbose);
        sdk::log::setCapture([this](sdk::log::Severity severity, const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(severity, message);
        });
    }
    ~LogCapture() {
        // Uninstalled first, because the callback uses mutex_ and lines_, which die right after
        // this body.
        sdk::log::setCapture({});
        sdk::log::setMaxSeverity(previous_);
    }
    // The callback holds this object's address, and a copy's destructor would end the capture.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<std::string> messages(sdk::log::Severity severity) const {
        std::vector<std::string> out;
        for (const auto& [s, m] : lines())
            if (s == severity) out.push_back(m);
        return out;
    }
    bool contains(sdk::log::Severity severity, const std::string& message) const {
        for (const auto& [s, m] : lines())
            if (s == severity && m == message) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    sdk::log::Severity previous_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace records_test
