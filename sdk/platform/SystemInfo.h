#pragma once
// What the operating system tells about itself and the user: kernel version, processor,
// language and nation, and the per-user folders.
#include <optional>
#include <string>

namespace sdk::platform {

struct OsVersion {
    std::string name;  // the kernel's name, "Linux"
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;  // the kernel's patch level
};

// From uname(); nothing when the call fails.
std::optional<OsVersion> osVersion();

// The processor architecture, numbered as the Windows processor-architecture codes were.
namespace arch {
constexpr int kX86 = 0;
constexpr int kArm = 5;
constexpr int kX64 = 9;
constexpr int kArm64 = 12;
constexpr int kUnknown = 0xFFFF;
}  // namespace arch
int processorArchitecture();

// The user's locale as far as it names a language and a nation: the first non-empty of
// LC_ALL, LC_MESSAGES, LANG. "ko_KR.UTF-8" gives "ko" and "KR". A part that is missing or not
// of the expected form ("C", "POSIX") is empty.
struct UserLocale {
    std::string language;  // ISO 639, lower case
    std::string nation;    // ISO 3166 two letters, upper case
};
UserLocale userLocale();
// The same rule over a given locale name (exposed for tests).
UserLocale parseLocaleName(const std::string& localeName);

// $HOME, else the password database's home directory; empty when neither is known.
std::string homeDirectory();

// The local application-data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share; empty when no home directory is known.
std::string localAppDataDirectory();

// The per-user configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::string userConfigDirectory();

}  // namespace sdk::platform
