#pragma once
// Launcher data: the sign-in the platform's launcher hands to a game, either on the command line
// after "-OrlixLauncherData:" or in environment variables (when "OrlixLauncherData" says
// "FromEnvironment"). `Protocol` is the record the launcher-data token tasks fill; the detection
// functions tell whether launcher data is present at all.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdk {

// The command-line switch; an argument qualifies when it holds the switch and exactly one ":".
inline constexpr std::wstring_view launcherDataSwitch = L"-OrlixLauncherData";
// The environment variable that selects the environment source, and the one value that does.
inline constexpr std::wstring_view launcherDataVariable = L"OrlixLauncherData";
inline constexpr std::wstring_view launcherDataFromEnvironment = L"FromEnvironment";

// The launcher-data values after checked conversion, ready to be copied into the token, user, game
// profile and trace records. Texts are UTF-8.
struct LauncherValues {
    std::int32_t gameNo = 0;
    std::string gameId;
    std::string accessToken;
    std::string refreshToken;
    std::int32_t expire = 0;  // token lifetime in seconds (negative: already expired)
    std::string guid;
    std::string cafeKey;
    std::int32_t accountType = 0;
    std::string marketGameId;
    // Empty when the launcher gave a negative value: the game profile keeps its own interval.
    std::optional<std::int32_t> heartbeatInterval;
    std::optional<std::int32_t> playtimeInterval;
    std::optional<std::int32_t> playtimeRetryInterval;
    std::string refSessionId;
    std::string uuid;
    std::string serviceProtocol;
    std::string refSourceType;
};

class Protocol {
public:
    // Key indices, in the launcher's order.
    enum Key : int {
        GameNo = 0,
        GameId = 1,
        AccessToken = 2,
        RefreshToken = 3,
        ExpireIn = 4,
        ExpiredTime = 5,
        Guid = 6,
        CafeKey = 7,
        AccountType = 8,
        MarketGameId = 9,
        HeartbeatInterval = 10,
        PlaytimeInterval = 11,
        PlaytimeRetryInterval = 12,
        RefSessionId = 13,
        Uuid = 14,
        ServiceProtocol = 15,
        RefSourceType = 16,
        Reserved17 = 17,
        Reserved18 = 18,
    };
    static constexpr int keyCount = 19;

    // Every key at its default.
    Protocol();

    // Value and name of a key by its index; an index outside 0..18 throws std::out_of_range.
    const std::wstring& value(int index) const;
    void setValue(int index, std::wstring value);
    const std::wstring& name(int index) const;

    const std::map<int, std::wstring>& values() const noexcept { return values_; }
    const std::map<int, std::wstring>& names() const noexcept { return names_; }

    // Stores the value under every key whose name equals `name` (case-sensitive); an unknown name
    // changes nothing.
    void set(const std::wstring& name, const std::wstring& value);

    // At debug level: the whole record, tokens masked.
    void debugLog() const;

    // Converts every value the records need, with checked conversions, before anything is written:
    // answers nothing (and logs the key at error level) when a number is malformed or out of range,
    // so a caller never leaves the records half-written. Numbers are read the way std::stoi/stoll
    // read them (leading blanks and a sign accepted, reading stops at the first non-digit), but a
    // text without a number or out of range is a failure rather than an exception. The lifetime is
    // "expired_time" minus `nowSecondsSince1970` when "expired_time" is positive, else "expire_in",
    // clamped to the 32-bit range.
    std::optional<LauncherValues> parse(std::int64_t nowSecondsSince1970) const;

private:
    std::map<int, std::wstring> values_;
    std::map<int, std::wstring> names_;
};

// Checked decimal reads in the manner of std::stoi / std::stoll; nothing for a text that does not
// begin with a number or a number out of range.
std::optional<std::int32_t> parseInt32(std::wstring_view text) noexcept;
std::optional<std::int64_t> parseInt64(std::wstring_view text) noexcept;

// True when the environment variable "OrlixLauncherData" holds exactly "FromEnvironment"
// (case-sensitive, no blanks).
bool isEnvironmentLauncherData();

// The launcher-data text of the first argument that holds the switch and splits at ":" into exactly
// two pieces (the second piece, possibly empty); nothing when no argument qualifies. Each argument
// is logged at debug level, masked when it holds the switch (it carries tokens).
std::optional<std::wstring> findCommandLineLauncherData(const std::vector<std::wstring>& arguments);

// Scans the process's command line (program path included); when an argument qualifies, stores its
// text as the process-wide command-line protocol text and answers true.
bool detectCommandLineLauncherData();

// The launcher-data text last found on the command line; empty until found. Read and written under a
// lock of its own.
std::wstring commandLineProtocolText();
void setCommandLineProtocolText(std::wstring text);

}  // namespace sdk
