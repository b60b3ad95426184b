#pragma once
// Small text, time and file helpers used all over the library. None keeps state; all may be
// called from any thread.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Util {

// "true" or "false".
std::string boolToString(bool value);

// ASCII letters A-Z lower-cased; every other byte unchanged, whatever locale the game set.
std::string toLower(std::string text);

// True for 0-9, a-f and A-F only, whatever locale the game set.
bool isHexDigit(char c) noexcept;

// Splits at every occurrence of the delimiter, keeping empty pieces: "a..b" by "." gives
// a, "", b; an empty text gives one empty piece. An empty delimiter gives the whole text as one
// piece.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);
std::vector<std::wstring> wsplit(const std::wstring& text, const std::wstring& delimiter);

// A heap copy of the text made with wcsdup, owned by the receiver (release with free); the source
// is left empty. Never null but when memory is exhausted.
wchar_t* toWcsdup(std::wstring&& text);

// "<h>h <m>m <s>s" for a duration in milliseconds: 3723000 gives "1h 2m 3s". A negative duration
// gives an empty text.
std::string toDurationText(std::int32_t milliseconds);

// The current local time as "%Y-%m-%dT%H:%M:%S".
std::string getLocalTimeText();
// The same for a time taken earlier with std::time.
std::string localTimeText(std::time_t time);

// The time in whole seconds as UTC, "%Y-%m-%dT%H:%M:%S"; empty outside the years 0 to 9999.
std::string toUtcTimeText(std::chrono::system_clock::time_point time);

// The same for milliseconds since 1970 (any value: no conversion to the clock's unit that could
// overflow); empty outside the years 0 to 9999.
std::string millisToUtcTimeText(std::int64_t millisecondsSince1970);

// The current system time as decimal milliseconds since 1970-01-01 00:00 UTC (13 digits today).
std::string nowMillisText();

// True when a file-system entry of that name exists (file, directory or anything else). A name that is
// not valid text (a surrogate, a value above U+10FFFF, a NUL) names none.
bool fileExists(std::wstring path);

}  // namespace Util
