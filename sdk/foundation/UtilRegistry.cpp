#include "sdk/foundation/UtilRegistry.h"

#include "sdk/foundation/Log.h"
#include "sdk/foundation/Utf8.h"
#include "sdk/platform/UserValueStore.h"

namespace Util::Registry {

std::string readCallerDetail(const std::wstring& environmentLabel) {
    namespace store = sdk::platform;
    const std::string subKey = "SOFTWARE\\VRIN" + Util::toUtf8Lossy(environmentLabel);

    // The store file stands where the predefined key's handle stood in these lines.
    LOG_DEBUG << "    HKEY_CURRENT_USER : " << store::userValueStoreFile();
    LOG_DEBUG << "    subkey : " << subKey;
    const long openStatus = store::openUserKey(subKey);
    LOG_DEBUG << "    RegOpenKeyEx : " << openStatus;
    if (openStatus != store::userstore::kSuccess) return {};

    store::UserValue value;
    const long queryStatus = store::queryUserValue(subKey, "CallerDetail", value);
    LOG_DEBUG << "    RegQueryValueEx : " << queryStatus << ", size : " << value.size;
    if (queryStatus != store::userstore::kSuccess || value.size == 0) return {};
    // The store answers size and text in one read; the second status line is kept so that logs
    // read the same as those of the registry's size query followed by its read.
    LOG_DEBUG << "    RegQueryValueEx : " << queryStatus;
    if (value.type != store::UserValueType::text) return {};
    // Up to the first terminator, as a text read into a buffer ends there.
    std::string text = value.data.substr(0, value.data.find('\0'));
    return Util::sanitizeUtf8(text);
}

}  // namespace Util::Registry
