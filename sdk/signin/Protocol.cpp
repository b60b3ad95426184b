/*
 * Keeps the launcher's sign-in values as wide text under integer indices and turns them into a
 * typed record in one step. A Protocol starts from the default table, is overwritten by index or
 * by name, and is then read by parse(), which converts the numbers first and gives up as a whole
 * if one is bad. Separate free functions look for launcher data in the environment and on the
 * command line. Text found on the command line goes into one process-wide string guarded by a
 * mutex, from which later callers take copies.
 */
#include "sdk/signin/Protocol.h"

#include <cwctype>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "sdk/log/Log.h"
#include "sdk/base/MaskKey.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/platform/Process.h"

namespace sdk {

namespace {

// A row's position in the table is its key index, so the rows must stay in the order of
// Protocol::Key. Keys that parse() reads as numbers need a numeric default: an empty one would
// make an untouched record fail to convert.
struct KeyDefault {
    const wchar_t* name;
    const wchar_t* value;
};

// The two reserved keys are read like the others (the environment task asks for 19 variables) but
// nothing uses their values.
constexpr KeyDefault kKeys[Protocol::keyCount] = {
    {L"game_no", L"0"},
    {L"game_id", L""},
    {L"access_token", L""},
    {L"refresh_token", L""},
    {L"expire_in", L"0"},
    {L"expired_time", L"0"},
    {L"guid", L""},
    {L"cafe_key", L""},
    {L"account_type", L"0"},
    {L"market_game_id", L""},
    {L"heartbeat_interval", L"-1"},
    {L"playtime_interval", L"-1"},
    {L"playtime_retry_interval", L"-1"},
    {L"ref_session_id", L""},
    {L"uuid", L""},
    {L"service_protocol", L""},
    {L"ref_source_type", L""},
    {L"reserved_17", L""},
    {L"reserved_18", L""},
};

bool isSecretKey(int index) { return index == Protocol::AccessToken || index == Protocol::RefreshToken; }

// std::stoll's reading: leading blanks, an optional sign, then the longest run of decimal digits.
std::optional<std::int64_t> parseBounded(std::wstring_view text, std::int64_t low, std::int64_t high) noexcept {
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    // Remembered so that a text with no digits can be told apart from a real "0"; both leave the
    // value at 0.
    const std::size_t firstDigit = i;
    // Accumulate towards the sign's side so that the most negative value is reachable.
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const int digit = static_cast<int>(text[i] - L'0');
        if (negative) {
            // Tests before multiplying, since signed overflow is undefined. At -922337203685477580
            // a further digit 8 passes and gives exactly the 64-bit minimum, while a 9 moves the
            // limit to -922337203685477579 and is refused.
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
    }
    // Refuses "", "-" and "abc"; "12abc" has already yielded 12.
    if (i == firstDigit) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::string narrow(const std::wstring& text) { return Util::toUtf8Lossy(text); }

// Guards the string behind protocolTextStorage(), which takes no lock itself: hold this for as
// long as the returned reference is used.
std::mutex g_protocolTextMutex;
std::wstring& protocolTextStorage() {
    // Never destroyed: the report task may still ask on another thread while the library unloads.
    static auto* text = new std::wstring;
    return *text;
}

}  // namespace

std::optional<std::int32_t> parseInt32(std::wstring_view text) noexcept {
    const auto value = parseBounded(text, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

std::optional<std::int64_t> parseInt64(std::wstring_view text) noexcept {
    return parseBounded(text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

Protocol::Protocol() {
    // Fills both maps for every index, so later lookups by a valid key always find an entry.
    for (int i = 0; i < keyCount; ++i) {
        names_.emplace(i, kKeys[i].name);
        values_.emplace(i, kKeys[i].value);
    }
}

const std::wstring& Protocol::value(int index) const { return values_.at(index); }

void Protocol::setValue(int index, std::wstring value) { values_.at(index) = std::move(value); }

const std::wstring& Protocol::name(int index) const { return names_.at(index); }

void Protocol::set(const std::wstring& name, const std::wstring& value) {
    for (const auto& [index, keyName] : names_) {
        // The indices come from names_, which has the same keys as values_, so the subscript
        // overwrites and never inserts.
        if (keyName == name) values_[index] = value;
    }
}

void Protocol::debugLog() const {
    // Leaves before any text is converted or masked when debug output is off.
    if (!log::isEnabled(log::Severity::debug)) return;
    log::Line line(log::Severity::debug);
    line << "    protocol data";
    const char* separator = ": ";
    for (const auto& [index, keyName] : names_) {
        line << separator << keyName << " : ";
        if (isSecretKey(index)) {
            line << maskKey(narrow(values_.at(index)));
        } else {
            line << values_.at(index);
        }
        separator = ", ";
    }
}

std::optional<LauncherValues> Protocol::parse(std::int64_t nowSecondsSince1970) const {
    bool ok = true;
    // Records a failure and carries on, so one call logs each bad number it reads. The 0 is a
    // placeholder that never reaches the caller, because a cleared flag makes parse() answer
    // nothing.
    auto number32 = [&](int index) -> std::int32_t {
        const auto parsed = parseInt32(value(index));
        if (!parsed) {
            LOG_ERROR << "    launcher data value is not a 32-bit number : " << name(index);
            ok = false;
            return 0;
        }
        return *parsed;
    };

    LauncherValues v;
    v.gameNo = number32(GameNo);
    v.accountType = number32(AccountType);

    // An expiry of 1700003600 at time 1700000000 gives a lifetime of 3600. The default "0" selects
    // "expire_in" instead, which is read only in that case: a malformed one goes unnoticed beside
    // a positive expiry.
    const auto expiredTime = parseInt64(value(ExpiredTime));
    if (!expiredTime) {
        LOG_ERROR << "    launcher data value is not a 64-bit number : " << name(ExpiredTime);
        ok = false;
    } else if (*expiredTime > 0) {
        // In 64 bits and clamped: a far-off expiry must not wrap into an expired token.
        const std::int64_t now = nowSecondsSince1970;
        std::int64_t lifetime;
        // The expiry is positive here, so only a negative current time can overflow, and the
        // result then saturates at the 64-bit maximum before being narrowed.
        if (__builtin_sub_overflow(*expiredTime, now, &lifetime)) {
            lifetime = now < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        }
        // A lifetime of 5000000000 seconds becomes 2147483647; a plain cast would give 705032704.
        if (lifetime > std::numeric_limits<std::int32_t>::max()) lifetime = std::numeric_limits<std::int32_t>::max();
        if (lifetime < std::numeric_limits<std::int32_t>::min()) lifetime = std::numeric_limits<std::int32_t>::min();
        v.expire = static_cast<std::int32_t>(lifetime);
    } else {
        v.expire = number32(ExpireIn);
    }

    auto interval = [&](int index) -> std::optional<std::int32_t> {
        const std::int32_t seconds = number32(index);
        // Zero is kept as a real interval; the default "-1" ends up as no value.
        if (seconds < 0) return std::nullopt;
        return seconds;
    };
    v.heartbeatInterval = interval(HeartbeatInterval);
    v.playtimeInterval = interval(PlaytimeInterval);
    v.playtimeRetryInterval = interval(PlaytimeRetryInterval);
    // Only numbers can fail the conversion; the texts below are taken as they are, empty ones
    // included.
    if (!ok) return std::nullopt;

    v.gameId = narrow(value(GameId));
    v.accessToken = narrow(value(AccessToken));
    v.refreshToken = narrow(value(RefreshToken));
    v.guid = narrow(value(Guid));
    v.cafeKey = narrow(value(CafeKey));
    v.marketGameId = narrow(value(MarketGameId));
    v.refSessionId = narrow(value(RefSessionId));
    v.uuid = narrow(value(Uuid));
    v.serviceProtocol = narrow(value(ServiceProtocol));
    v.refSourceType = narrow(value(RefSourceType));
    return v;
}

bool isEnvironmentLauncherData() {
    const auto value = platform::environmentVariable(std::string(Util::toUtf8(launcherDataVariable)));
    if (!value || value->empty()) return false;
    return Util::fromUtf8(*value) == launcherDataFromEnvironment;
}

std::optional<std::wstring> findCommandLineLauncherData(const std::vector<std::wstring>& arguments) {
    const std::wstring separator = L":";
    for (const auto& argument : arguments) {
        // Matches the switch anywhere in the argument, not just at its start.
        const bool hasSwitch = argument.find(launcherDataSwitch) != std::wstring::npos;
        // An argument with the switch carries tokens: never logged whole.
        LOG_DEBUG << "    commandline : " << (hasSwitch ? maskKey(narrow(argument)) : narrow(argument));
        if (!hasSwitch) continue;
        auto pieces = Util::wsplit(argument, separator);
        // An argument that holds the switch but splits differently is passed over and the scan
        // goes on; the first one that fits wins.
        if (pieces.size() == 2) return std::move(pieces[1]);
    }
    return std::nullopt;
}

bool detectCommandLineLauncherData() {
    std::vector<std::wstring> arguments;
    for (const auto& argument : platform::commandLineArguments()) arguments.push_back(Util::fromUtf8(argument));
    auto text = findCommandLineLauncherData(arguments);
    // Text stored earlier stays in place when nothing qualifies.
    if (!text) return false;
    setCommandLineProtocolText(std::move(*text));
    return true;
}

std::wstring commandLineProtocolText() {
    // The copy is made under the lock, so the caller's string is unaffected by a later set.
    std::lock_guard<std::mutex> lock(g_protocolTextMutex);
    return protocolTextStorage();
}

void setCommandLineProtocolText(std::wstring text) {
    std::lock_guard<std::mutex> lock(g_protocolTextMutex);
    // Swapping leaves the old text in the parameter, which is freed after the lock is released.
    protocolTextStorage().swap(text);
}

}  // namespace sdk
