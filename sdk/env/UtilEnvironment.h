#pragma once
// What the library reads about the machine, the user and itself.
#include <string>

namespace Util::Environment {

// "2.6.0".
std::string getSDKVersion();

// The first three dot-separated parts of the version, joined again; empty when it has fewer.
std::string getShortSDKVersion();

// A new random UUID, 36 lower-case characters (8-4-4-4-12).
std::string createUUID();

// "64bit" on x64, "32bit" on x86, empty on any other processor.
std::string getPlatform();

// "<kernel> <major>(<major>.<minor>), <major>.<minor>.<build>, <platform>", for example
// "Linux 6(6.1), 6.1.0, 64bit"; empty when the kernel cannot be asked.
std::string getOSVersion();

// The user's language as an ISO 639 name ("ko", "en"); empty when unknown.
std::wstring getOSLanguage();

// The user's nation as an ISO 3166 two-letter code ("KR"); "UK" when unknown.
std::wstring getOSNation();

// The directory of the process's executable (not of this library); the whole name when it
// holds no separator, empty when the executable cannot be found.
std::wstring getModuleDirectory();

}  // namespace Util::Environment
