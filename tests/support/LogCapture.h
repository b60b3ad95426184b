#pragma once
// Collects every log record that passes while alive, through the logger's test seam, with the
// logger opened up to the given severity (verbose by default). Restores both on destruction.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/log/Log.h"

namespace orlix::test {

class LogCapture {
public:
    using Line = std::pair<sdk::log::Severity, std::string>;

    explicit LogCapture(sdk::log::Severity level = sdk::log::Severity::verbose) : previous_(sdk::log::maxSeverity()) {
        sdk::log::setMaxSeverity(level);
        sdk::log::setCapture([this](sdk::log::Severity severity, const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(severity, message);
        });
    }
    ~LogCapture() {
        sdk::log::setCapture({});
        sdk::log::setMaxSeverity(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The messages in order, of every severity or of one.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) out.push_back(line.second);
        return out;
    }
    std::vector<std::string> messages(sdk::log::Severity severity) const {
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.first == severity) out.push_back(line.second);
        return out;
    }
    // Every message, one per line.
    std::string all() const {
        std::string text;
        for (const auto& line : lines()) text += line.second + "\n";
        return text;
    }
    int count(sdk::log::Severity severity, const std::string& message) const {
        int n = 0;
        for (const auto& line : lines()) n += line.first == severity && line.second == message;
        return n;
    }
    bool has(sdk::log::Severity severity, const std::string& message) const { return count(severity, message) > 0; }
    bool hasContaining(sdk::log::Severity severity, const std::string& part) const {
        for (const auto& line : lines())
            if (line.first == severity && line.second.find(part) != std::string::npos) return true;
        return false;
    }
    // Whether any record's message starts with the prefix, at any severity.
    bool hasPrefix(const std::string& prefix) const {
        for (const auto& line : lines())
            if (line.second.compare(0, prefix.size(), prefix) == 0) return true;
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

}  // namespace orlix::test
