/*
 * Answers what system the program runs on and where the user's files belong, from uname,
 * environment variables and the password database. Nothing is cached, so each call sees the
 * environment as it stands then. Locale and folder lookups go through one helper that treats an
 * unset variable and an empty one alike. Both per-user folders take an absolute XDG path first and
 * fall back to the home directory; with neither, they come back empty, which callers must check.
 */
#include "sdk/platform/SystemInfo.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace sdk::platform {
namespace {

// ASCII only: the game may have set a locale in which other bytes count as letters or digits, or
// in which 'I' does not lower-case to 'i'.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads the leading decimal number of text at pos and moves pos past it; 0 when there is none.
unsigned leadingNumber(const std::string& text, size_t& pos) {
    // Digits stop being added once value reaches 100000000, so the result has at most nine
    // significant digits and fits 32 bits, while pos still passes the whole number: "12345678901"
    // gives 123456789.
    unsigned long value = 0;
    bool any = false;
    while (pos < text.size() && isAsciiDigit(text[pos])) {
        if (value < 100000000UL) value = value * 10 + static_cast<unsigned long>(text[pos] - '0');
        ++pos;
        any = true;
    }
    return any ? static_cast<unsigned>(value) : 0U;
}

// True for empty text as well, so callers check the length first.
bool allLetters(const std::string& text) {
    for (char c : text)
        if (!isAsciiLetter(c)) return false;
    return true;
}

std::string nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool isAbsolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

}  // namespace

std::optional<OsVersion> osVersion() {
    struct utsname info;
    if (uname(&info) != 0) return std::nullopt;
    OsVersion version;
    version.name = info.sysname;
    // A release reads like "6.1.0-18-amd64": major, minor and patch are the first three numbers.
    const std::string release = info.release;
    size_t pos = 0;
    version.major = leadingNumber(release, pos);
    // Parsing stops at the first number not followed by a dot, and the remaining fields keep 0:
    // "6.8-rc1" gives 6, 8 and 0.
    if (pos < release.size() && release[pos] == '.') {
        ++pos;
        version.minor = leadingNumber(release, pos);
        if (pos < release.size() && release[pos] == '.') {
            ++pos;
            version.build = leadingNumber(release, pos);
        }
    }
    return version;
}

int processorArchitecture() {
    struct utsname info;
    if (uname(&info) != 0) return arch::kUnknown;
    const std::string machine = info.machine;
    if (machine == "x86_64" || machine == "amd64") return arch::kX64;
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return arch::kX86;
    if (machine == "aarch64" || machine == "arm64") return arch::kArm64;
    // Takes names such as "armv7l". It must stay after the kArm64 test, because "arm64" starts
    // with "arm" too.
    if (machine.rfind("arm", 0) == 0) return arch::kArm;
    return arch::kUnknown;
}

UserLocale parseLocaleName(const std::string& localeName) {
    // language[_territory][.codeset][@modifier]
    std::string name = localeName.substr(0, localeName.find_first_of(".@"));
    std::string language = name;
    std::string territory;
    // Only the first underscore splits: "zh_Hant_TW" leaves "Hant_TW" as territory, which is not
    // two letters, so the result is "zh" without a nation.
    const size_t underscore = name.find('_');
    if (underscore != std::string::npos) {
        language = name.substr(0, underscore);
        territory = name.substr(underscore + 1);
    }
    UserLocale locale;
    // "C" and "POSIX" are one letter or more than three: they name no language.
    if ((language.size() == 2 || language.size() == 3) && allLetters(language)) {
        for (char c : language)
            locale.language += asciiLower(c);
        if (territory.size() == 2 && allLetters(territory)) {
            for (char c : territory)
                locale.nation += asciiUpper(c);
        }
    }
    return locale;
}

UserLocale userLocale() {
    // The first non-empty variable decides even when it names no language: LC_ALL=C hides
    // LANG=ko_KR.UTF-8, and both parts stay empty.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = nonEmptyEnv(variable);
        if (!value.empty()) return parseLocaleName(value);
    }
    return {};
}

std::string homeDirectory() {
    const std::string home = nonEmptyEnv("HOME");
    if (!home.empty()) return home;
    // sysconf gives -1 when the system states no limit, hence the fixed size below.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // A user without an entry gives 0 with found null, so both are checked. pw_dir points into
    // buffer; the returned string copies it before buffer goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string localAppDataDirectory() {
    const std::string xdg = nonEmptyEnv("XDG_DATA_HOME");
    if (isAbsolute(xdg)) return xdg;
    const std::string home = homeDirectory();
    return home.empty() ? std::string() : home + "/.local/share";
}

std::string userConfigDirectory() {
    const std::string xdg = nonEmptyEnv("XDG_CONFIG_HOME");
    if (isAbsolute(xdg)) return xdg;
    const std::string home = homeDirectory();
    // Without the empty check the result would be "/.config", a folder at the root.
    return home.empty() ? std::string() : home + "/.config";
}

}  // namespace sdk::platform
