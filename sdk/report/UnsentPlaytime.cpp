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
namespace {

// How many later milliseconds a report's file name may take when its own is held by another report.
constexpr std::size_t kNames = 1000;

// A data folder and the folders below it that hold the files.
struct Place {
    std::string base;   // empty when no home folder is known
    std::string below;

    std::string path() const { return base.empty() ? std::string() : base + "/" + below; }
};

Place platformPlace(const std::wstring& environmentLabel) {
    return {platform::localAppDataDirectory(), "ORLIX" + Util::toUtf8(environmentLabel) + "/Logs/Unsent"};
}

Place ownPlace(const std::wstring& environmentLabel) {
    const std::string home = platform::homeDirectory();
    if (home.empty() || home[0] != '/') return {};
    return {home + "/.local/share",
            "ORLIX" + Util::toUtf8(environmentLabel) + "/Logs/Unsent-" + std::to_string(::geteuid())};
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

}  // namespace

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
    // file 0600. The platform's side takes up every file named "Playtime_*", so one is only ever moved
    // in whole (platform::writeNewFile). A name is never reused: two reports of one millisecond (a
    // periodic report and the session's end, or two games) would otherwise leave one file, and the
    // removal of one report's file would take the other's minutes.
    const std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const std::string prefix = "Playtime_" + std::to_string(memberNo) + "_";
    const auto nameFor = [&](std::size_t later) {
        return prefix + std::to_string(millis + static_cast<std::int64_t>(later)) + ".json";
    };

    Place place = platformPlace(environmentLabel);
    platform::OwnFolder folder = openFolder(place);
    if (!folder.ok()) {
        const Place own = ownPlace(environmentLabel);
        LOG_WARN << "    [Playtime] the folder " << place.path() << " is not used for unsent reports ("
                 << whyNot(folder, place) << "): they go to " << own.path();
        place = own;
        folder = openFolder(place);
    }
    platform::NewFile file;
    if (folder.ok()) {
        file = platform::writeNewFile(folder.fd, place.path(), nameFor, kNames, text, 0600);
    } else {
        file.why = whyNot(folder, place);
    }
    const std::string path = place.path() + "/" + (file.written ? file.name : nameFor(0));
    if (!file.written) {
        LOG_ERROR << "    [Playtime] could not write " << path << " : " << file.why;
    }
    LOG_DEBUG << "    [Playtime] path : " << path << ", saved : " << (file.written ? "true" : "false");
    return file.written ? path : std::string();
}

std::string UnsentPlaytime::folder(const std::wstring& environmentLabel) {
    return platformPlace(environmentLabel).path();
}

std::string UnsentPlaytime::ownFolder(const std::wstring& environmentLabel) {
    return ownPlace(environmentLabel).path();
}

}  // namespace sdk
