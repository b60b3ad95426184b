#include "sdk/env/UtilRegistry.h"

#include "sdk/base/ControlCharacters.h"
#include "sdk/base/Utf8.h"
#include "sdk/log/Log.h"
#include "sdk/platform/UserValueStore.h"

namespace Util::Registry {

std::string readCallerDetail(const std::wstring& environmentLabel) {
    namespace store = sdk::platform;
    const std::string subKey = "SOFTWARE\\VRIN" + Util::toUtf8Lossy(environmentLabel);

    // The store file stands where the predefined key's handle stood in these lines.
    LOG_DEBUG << "    HKEY_CURRENT_USER : " << store::userValueStoreFile();
    LOG_DEBUG << "    subkey : " << subKey;
    // One read of the store answers both steps the registry took (open the key, read the value).
    std::string problem;
    const store::UserValueRead read = store::readUserValue(subKey, "CallerDetail", &problem);
    if (!problem.empty()) {
        LOG_ERROR << "    " << problem;
    }
    LOG_DEBUG << "    RegOpenKeyEx : " << read.keyStatus;
    if (read.keyStatus != store::userstore::kSuccess) return {};

    const store::UserValue& value = read.value;
    const long queryStatus = read.valueStatus;
    LOG_DEBUG << "    RegQueryValueEx : " << queryStatus << ", size : " << value.size;
    if (queryStatus != store::userstore::kSuccess) return {};
    if (value.type != store::UserValueType::text) {
        // Only the kind is told: a value of another kind may be anything, nested arbitrarily deep.
        LOG_DEBUG << "    CallerDetail is not a text, type : " << static_cast<unsigned long>(value.type);
        return {};
    }
    if (value.size == 0) return {};
    // The store answers size and text in one read; the second status line is kept so that logs
    // read the same as those of the registry's size query followed by its read.
    LOG_DEBUG << "    RegQueryValueEx : " << queryStatus;
    // Up to the first terminator, as a text read into a buffer ends there.
    std::string text = value.data.substr(0, value.data.find('\0'));
    // Launcher scripts that write the value with echo leave a line end behind; it is not part of it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The value goes into a header of every request: one that holds a control character (by the rule
    // every header value is judged by) would be refused by every one of them, and so make the whole
    // session fail; it is treated as absent instead.
    std::string detail = Util::sanitizeUtf8(text);
    if (sdk::holdsControlCharacter(detail)) {
        LOG_ERROR << "    CallerDetail holds a control character and is ignored";
        return {};
    }
    return detail;
}

}  // namespace Util::Registry
