#include "sdk/report/UnsentPlaytime.h"

#include <unistd.h>

#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "sdk/base/Utf8.h"
#include "sdk/env/UtilJson.h"
#include "sdk/log/Log.h"
#include "sdk/platform/LeftTemporaries.h"
#include "sdk/platform/LockFile.h"
#include "sdk/platform/SafeFile.h"
#include "sdk/platform/SystemInfo.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;

// How many later milliseconds a report's file name may take when its own is held by another report.
constexpr std::size_t kNames = 1000;
// The files' names begin with it: the platform's side takes up every such file.
constexpr const char* kPrefix = "Playtime_";
// Beside the folder of the files (in Logs, so that the folder holds reports only), so that the player's
// processes take turns at writing them and at sweeping the temporaries a killed write left.
constexpr const char* kLockName = ".orlix.unsent.lock";

// A data folder and the folders below it that hold the files.
struct Place {
    std::string base;  // empty when no home folder is known
    std::string below;

    std::string path() const { return base.empty() ? std::string() : base + "/" + below; }
};

Place platformPlace(const std::wstring& environmentLabel) {
    return {platform::localAppDataDirectory(), "ORLIX" + Util::toUtf8(environmentLabel) + "/Logs/Unsent"};
}

// A folder of its own beside the platform's ORLIX<label> (never inside it): whatever was refused on
// the way to the platform's folder, the fallback does not pass through it.
Place ownPlace(const std::wstring& environmentLabel) {
    const std::string home = platform::homeDirectory();
    if (home.empty() || home[0] != '/') return {};
    return {home + "/.local/share",
            "ORLIX" + Util::toUtf8(environmentLabel) + "-" + std::to_string(::geteuid()) + "/Logs/Unsent"};
}

// The last: directly in the home folder, for when ~/.local/share itself (or what lies above the own
// folder there) is refused.
Place homePlace(const std::wstring& environmentLabel) {
    const std::string home = platform::homeDirectory();
    if (home.empty() || home[0] != '/') return {};
    return {home,
            ".ORLIX" + Util::toUtf8(environmentLabel) + "-" + std::to_string(::geteuid()) + "/Logs/Unsent"};
}

platform::OwnFolder openFolder(const Place& place) {
    if (place.base.empty()) {
        platform::OwnFolder none;
        none.reason = "no home folder is known";
        return none;
    }
    platform::OwnFolder folder = platform::openOwnFolder(place.base, place.below);
    for (const auto& made : folder.madePrivate) {
        LOG_INFO << "    [Playtime] " << made << " could be written by others: it is the player's, now 0700";
    }
    return folder;
}

// Why a folder is not used, for a log line that names place: what was refused, unless it is that folder.
std::string whyNot(const platform::OwnFolder& folder, const Place& place) {
    return folder.at.empty() || folder.at == place.path() ? folder.reason : platform::describe(folder);
}

// Writes the report's text into the place's folder, over replacing when given (a file of that folder),
// in a new file otherwise; answers the file's path, empty with why when it could not be written.
std::string writeIn(const Place& place, const std::string& text,
                    const std::function<std::string(std::size_t)>& nameFor, const std::string& replacing,
                    std::string& why) {
    const platform::OwnFolder folder = openFolder(place);
    if (!folder.ok()) {
        why = whyNot(folder, place);
        return {};
    }
    const std::string path = place.path();
    // Another process's write in the same folder takes a few milliseconds: past the wait, this one goes on
    // without the lock, and without sweeping.
    const platform::LockFile turn(fs::path(path).parent_path().string() + "/" + kLockName,
                                  platform::kLockWait);
    // Only in this write's turn: a temporary of any age may be the write of the process that holds the
    // lock, stalled before its rename.
    if (turn.held()) {
        if (const std::size_t removed =
                platform::removeLeftTemporariesOfPrefix(path, kPrefix, platform::kLeftTemporaryAge)) {
            LOG_INFO << "    [Playtime] " << removed << " temporary files left by unfinished writes removed";
        }
    }
    if (!replacing.empty()) {
        const std::string name = fs::path(replacing).filename().string();
        return platform::replaceFileIn(folder.fd, path, name, text, 0600, &why) ? replacing : std::string();
    }
    const platform::NewFile file = platform::writeNewFile(folder.fd, path, nameFor, kNames, text, 0600);
    if (!file.written) {
        why = file.why;
        return {};
    }
    return path + "/" + file.name;
}

std::string reportText(const std::string& gameId, std::int64_t minutes, const std::string& transactionId) {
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
    return text;
}

}  // namespace

bool UnsentPlaytime::replace(const std::wstring& environmentLabel, const std::string& gameId,
                             std::int64_t minutes, const std::string& transactionId,
                             const std::string& path) {
    const fs::path file(path);
    for (const Place& place :
         {platformPlace(environmentLabel), ownPlace(environmentLabel), homePlace(environmentLabel)}) {
        if (place.base.empty() || file.parent_path() != place.path()) continue;
        // Where it lies, the folder judged again (it may have been refused since), or not at all.
        std::string why;
        if (!writeIn(place, reportText(gameId, minutes, transactionId), {}, path, why).empty()) return true;
        LOG_WARN << "    [Playtime] could not replace " << path << " : " << why;
        return false;
    }
    LOG_WARN << "    [Playtime] could not replace " << path << " : not an unsent report's file";
    return false;
}

std::string UnsentPlaytime::save(const std::wstring& environmentLabel, const std::string& gameId,
                                 std::int64_t minutes, const std::string& transactionId) {
    std::uint64_t memberNo = 0;
    if (const auto user = Provider<InternalUserInfo>::get()) memberNo = user->get().memberNo;
    const std::string text = reportText(gameId, minutes, transactionId);

    // The report's minutes, member number and game are the player's: a folder of the player's own, the
    // file 0600. The platform's side takes up every file named "Playtime_*", so one is only ever moved
    // in whole (platform::writeNewFile). A name is never reused: two reports of one millisecond (a
    // periodic report and the session's end, or two games) would otherwise leave one file, and the
    // removal of one report's file would take the other's minutes.
    const std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const std::string prefix = kPrefix + std::to_string(memberNo) + "_";
    const auto nameFor = [&](std::size_t later) {
        return prefix + std::to_string(millis + static_cast<std::int64_t>(later)) + ".json";
    };

    // Where the platform's side reads them; where that folder is refused, or the write fails there (a
    // full disk), the player's own, and the one in the home folder when that is refused too.
    const Place places[] = {platformPlace(environmentLabel), ownPlace(environmentLabel),
                            homePlace(environmentLabel)};
    std::string written;
    for (const Place& place : places) {
        std::string why;
        written = writeIn(place, text, nameFor, {}, why);
        if (!written.empty()) break;
        if (&place != &places[2]) {
            LOG_WARN << "    [Playtime] the folder " << place.path() << " is not used for unsent reports ("
                     << why << "): they go to " << (&place + 1)->path();
        } else {
            LOG_ERROR << "    [Playtime] could not write " << place.path() << "/" << nameFor(0) << " : "
                      << why;
        }
    }
    LOG_DEBUG << "    [Playtime] path : " << written << ", saved : " << (written.empty() ? "false" : "true");
    return written;
}

std::string UnsentPlaytime::folder(const std::wstring& environmentLabel) {
    return platformPlace(environmentLabel).path();
}

std::string UnsentPlaytime::ownFolder(const std::wstring& environmentLabel) {
    return ownPlace(environmentLabel).path();
}

}  // namespace sdk
