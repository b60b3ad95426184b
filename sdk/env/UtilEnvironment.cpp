/*
 * Builds short texts describing the library, the process and the machine from what the platform
 * layer answers, keeping no state between calls. Locale names and the executable path arrive as
 * UTF-8 and are widened here. The OS version text ends with the platform text, so rewording the
 * latter changes both.
 */
#include "sdk/env/UtilEnvironment.h"

#include <uuid/uuid.h>

#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/platform/Process.h"
#include "sdk/platform/SystemInfo.h"

namespace Util::Environment {
namespace {
constexpr const char* kSDKVersion = "2.6.0";
}

std::string getSDKVersion() {
    return kSDKVersion;
}

std::string getShortSDKVersion() {
    const auto parts = Util::split(getSDKVersion(), ".");
    if (parts.size() < 3) return {};
    return parts[0] + "." + parts[1] + "." + parts[2];
}

std::string createUUID() {
    uuid_t id;
    uuid_generate(id);
    // 36 characters plus the terminating NUL that uuid_unparse_lower writes; the returned string
    // leaves the NUL out.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

std::string getPlatform() {
    std::string platform;
    switch (sdk::platform::processorArchitecture()) {
        case sdk::platform::arch::kX64:
            platform = "64bit";
            break;
        case sdk::platform::arch::kX86:
            platform = "32bit";
            break;
        default:
            return {};
    }
    LOG_DEBUG << "    osPlatform : " << platform;
    return platform;
}

std::string getOSVersion() {
    const auto version = sdk::platform::osVersion();
    if (!version) {
        LOG_ERROR << "    osVersion : "
                  << "getOSVersion fail";
        return {};
    }
    const std::string major = std::to_string(version->major);
    const std::string minor = std::to_string(version->minor);
    // The major number appears three times: 6, 1 and build 0 give "6(6.1), 6.1.0". On a processor
    // getPlatform does not name, the text ends after the last comma and space.
    const std::string text = version->name + " " + major + "(" + major + "." + minor + "), " + major + "." +
                             minor + "." + std::to_string(version->build) + ", " + getPlatform();
    LOG_DEBUG << "    osVersion : " << text;
    return text;
}

std::wstring getOSLanguage() {
    const std::wstring language = Util::fromUtf8(sdk::platform::userLocale().language);
    LOG_DEBUG << "    osLanguage : " << language;
    return language;
}

std::wstring getOSNation() {
    std::wstring nation = Util::fromUtf8(sdk::platform::userLocale().nation);
    if (nation.empty()) nation = L"UK";
    LOG_DEBUG << "    osNation : " << nation;
    return nation;
}

std::wstring getModuleDirectory() {
    const std::wstring path = Util::fromUtf8(sdk::platform::executablePath());
    const size_t cut = path.find_last_of(L"\\/");
    // The separator itself is dropped: "/opt/game/run" gives "/opt/game", and "/run" gives an
    // empty text.
    return cut == std::wstring::npos ? path : path.substr(0, cut);
}

}  // namespace Util::Environment
