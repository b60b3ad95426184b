#include "sdk/base/Util.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <new>
#include <stdexcept>

#include "sdk/base/Utf8.h"

namespace Util {
namespace {

template <class Text>
std::vector<Text> splitText(const Text& text, const Text& delimiter) {
    // An empty delimiter would be found at every position without moving on.
    if (delimiter.empty()) return {text};
    std::vector<Text> pieces;
    typename Text::size_type current = 0;
    typename Text::size_type found;
    while ((found = text.find(delimiter, current)) != Text::npos) {
        pieces.push_back(text.substr(current, found - current));
        current = found + delimiter.size();
    }
    pieces.push_back(text.substr(current));
    return pieces;
}

// "%Y-%m-%dT%H:%M:%S", with the year always four digits (strftime would write year 999 as "999").
std::string formatTime(const std::tm& parts) {
    char buffer[64];
    const int n =
        std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d", 1900LL + parts.tm_year,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The calendar text of a second since 1970 as UTC; empty outside the years 0 to 9999, which the
// four-digit form cannot express (and which no stored time of ours legitimately holds).
std::string secondsToUtcTimeText(std::int64_t secondsSince1970) {
    const std::time_t whole = static_cast<std::time_t>(secondsSince1970);
    std::tm parts{};
    if (!gmtime_r(&whole, &parts)) return {};
    const long long year = 1900LL + parts.tm_year;
    if (year < 0 || year > 9999) return {};
    return formatTime(parts);
}

}  // namespace

std::string boolToString(bool value) {
    return value ? "true" : "false";
}

std::string toLower(std::string text) {
    // Protocol texts: the game's locale must not turn "LIVE" into "lIve" (Turkish dotless i).
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool isHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
    return splitText(text, delimiter);
}

std::vector<std::wstring> wsplit(const std::wstring& text, const std::wstring& delimiter) {
    return splitText(text, delimiter);
}

wchar_t* toWcsdup(std::wstring&& text) {
    wchar_t* copy = wcsdup(text.c_str());
    if (!copy) throw std::bad_alloc();
    std::wstring().swap(text);
    return copy;
}

std::string toDurationText(std::int32_t milliseconds) {
    if (milliseconds < 0) return {};
    const std::int32_t hours = milliseconds / 3600000;
    const std::int32_t minutes = (milliseconds % 3600000) / 60000;
    const std::int32_t seconds = milliseconds / 1000 - (milliseconds / 60000) * 60;
    return std::to_string(hours) + "h " + std::to_string(minutes) + "m " + std::to_string(seconds) + "s";
}

std::string getLocalTimeText() { return localTimeText(std::time(nullptr)); }

std::string localTimeText(std::time_t now) {
    // Made for every remote event: the local time of a second is worked out once per thread and
    // second (that reads the time-zone rules under the C library's lock). The cache has no
    // destructor: events are still sent from exit handlers, after a thread's own objects were
    // destroyed.
    struct Cached {
        std::time_t second;
        std::size_t length;
        char text[40];
    };
    thread_local Cached cached{-1, 0, {}};
    if (now == cached.second) return std::string(cached.text, cached.length);
    std::tm parts{};
    if (!localtime_r(&now, &parts)) return {};
    std::string text = formatTime(parts);
    if (text.size() <= sizeof cached.text) {
        std::memcpy(cached.text, text.data(), text.size());
        cached.length = text.size();
        cached.second = now;
    }
    return text;
}

std::string toUtcTimeText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    return secondsToUtcTimeText(floor<seconds>(time.time_since_epoch()).count());
}

std::string millisToUtcTimeText(std::int64_t millisecondsSince1970) {
    // Floor division, so that a time before 1970 falls into its own second.
    std::int64_t seconds = millisecondsSince1970 / 1000;
    if (millisecondsSince1970 % 1000 < 0) --seconds;
    return secondsToUtcTimeText(seconds);
}

std::string nowMillisText() {
    using namespace std::chrono;
    return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool fileExists(std::wstring path) {
    // A NUL inside the name would silently name another, shorter path.
    if (path.empty() || path.find(L'\0') != std::wstring::npos) return false;
    std::string name;
    try {
        name = toUtf8(path);
    } catch (const std::range_error&) {
        return false;  // a replaced character would name another entry
    }
    struct stat info;
    return stat(name.c_str(), &info) == 0;
}

}  // namespace Util
