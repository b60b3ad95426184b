// Placeholder back end of the logging facade until the logger lands: keeps the severity and the test
// capture, writes nowhere.
#include "sdk/foundation/Log.h"

#include <atomic>
#include <mutex>

#include "sdk/foundation/Utf8.h"

namespace sdk::log {
namespace {
std::atomic<int> g_max{static_cast<int>(Severity::info)};
std::mutex& captureMutex() {
    static auto* m = new std::mutex;  // lives until the process ends
    return *m;
}
Capture& capture() {
    static auto* c = new Capture;
    return *c;
}
}  // namespace

bool isEnabled(Severity severity) noexcept {
    return severity == Severity::none || static_cast<int>(severity) <= g_max.load(std::memory_order_relaxed);
}
Severity maxSeverity() noexcept { return static_cast<Severity>(g_max.load()); }
void setMaxSeverity(Severity severity) noexcept { g_max.store(static_cast<int>(severity)); }
void setCapture(Capture c) {
    std::lock_guard<std::mutex> lock(captureMutex());
    capture() = std::move(c);
}
void write(Severity severity, const std::string& message) noexcept {
    try {
        std::lock_guard<std::mutex> lock(captureMutex());
        if (capture()) capture()(severity, message);
    } catch (...) {
    }
}
Line& Line::operator<<(std::wstring_view text) {
    stream_ << Util::toUtf8Lossy(text);
    return *this;
}
}  // namespace sdk::log
