#include "sdk/report/UnsentPlaytime.h"

#include <unistd.h>

#include <rapidjson/document.h>

#include <chrono>
#include <string>

#include "sdk/base/Utf8.h"
#include "sdk/env/UtilJson.h"
#include "sdk/log/Log.h"
#include "sdk/platform/SafeFile.h"
#include "sdk/platform/SystemInfo.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"

namespace sdk {

std::string UnsentPlaytime::save(const std::wstring& environmentLabel, const std::string& gameId, std::int64_t minutes,
                                 const std::string& transactionId) {
    std::uint64_t memberNo = 0;
    if (const auto user = Provider<InternalUserInfo>::get()) memberNo = user->get().memberNo;
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("game_id", rapidjson::Value(gameId.c_str(), allocator), allocator);
    document.AddMember("playtime", minutes, allocator);
    document.AddMember("transaction_id", rapidjson::Value(transactionId.c_str(), allocator), allocator);
    document.AddMember("member_no", memberNo, allocator);
    std::string text;
    Util::Json::prettyText(document, text);

    // The report's minutes, member number and game are the player's: a folder of the player's own, the
    // file 0600. Written to a new hidden file renamed to its final name: the platform's side takes up
    // every file named "Playtime_*", so it must never see one half written. A name is never reused:
    // two reports of one millisecond (a periodic report and the session's end, or two games) would
    // otherwise leave one file, and the removal of one report's file would take the other's minutes.
    const std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    std::string name;
    std::string why = "no home folder is known";
    platform::OwnFolderWrite write;
    const auto writeIn = [&](const std::string& into) {
        why = "no home folder is known";
        write = platform::OwnFolderWrite();
        if (into.empty() || !platform::makePrivateFolders(into, &why)) return;
        for (std::int64_t later = 0; later < 1000; ++later) {
            name = "Playtime_" + std::to_string(memberNo) + "_" + std::to_string(millis + later) + ".json";
            write = platform::replaceFileInOwnFolder(into, name, text, 0600, true);
            if (!write.nameTaken) break;
        }
        why = platform::describe(write);
    };
    std::string target = folder(environmentLabel);
    writeIn(target);
    if (write.folder != platform::OwnFolderStatus::ok) {
        const std::string own = ownFolder(environmentLabel);
        LOG_WARN << "    [Playtime] the folder " << target << " is not used for unsent reports (" << why
                 << "): they go to " << own;
        target = own;
        writeIn(target);
    }
    const std::string path = target + "/" + name;
    if (!write.written) {
        LOG_ERROR << "    [Playtime] could not write " << path << " : " << why;
    }
    LOG_DEBUG << "    [Playtime] path : " << path << ", saved : " << (write.written ? "true" : "false");
    return write.written ? path : std::string();
}

std::string UnsentPlaytime::folder(const std::wstring& environmentLabel) {
    const std::string base = platform::localAppDataDirectory();
    if (base.empty()) return std::string();
    return base + "/ORLIX" + Util::toUtf8(environmentLabel) + "/Logs/Unsent";
}

std::string UnsentPlaytime::ownFolder(const std::wstring& environmentLabel) {
    const std::string home = platform::homeDirectory();
    if (home.empty() || home[0] != '/') return std::string();
    return home + "/.local/share/ORLIX" + Util::toUtf8(environmentLabel) + "/Logs/Unsent-" +
           std::to_string(::geteuid());
}

}  // namespace sdk
