/*
 * Holds popup keys with the time until which each stays hidden, and carries them between runs in a
 * JSON file. _load merges the file into entries_, setEntry and isDisallowed work on that map under
 * mutex_, and flush writes a copy of it back; until then a new entry exists in memory alone. File
 * access, parsing and the clock run outside the lock, so a slow disk does not hold up a lookup.
 */
#include "sdk/foundation/InternalDisallowedPopup.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <rapidjson/document.h>

#include "sdk/foundation/Log.h"
#include "sdk/foundation/Utf8.h"
#include "sdk/foundation/Util.h"
#include "sdk/foundation/UtilEnvironment.h"
#include "sdk/foundation/UtilJson.h"
#include "sdk/platform/Process.h"

namespace sdk {
namespace {

// Wall-clock time, because stored times must mean the same after a restart; a steady clock has no
// fixed starting point.
std::int64_t systemMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Pushes the file's data to the disk before the rename makes it the store; without it a power
// loss right after the rename could leave an empty store on some file systems.
void syncFile(const std::string& name) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

InternalDisallowedPopup::InternalDisallowedPopup()
    : InternalDisallowedPopup(Util::Environment::getModuleDirectory(), systemMillis) {}

// An empty clock is replaced by the system one, because calling an empty std::function in
// isDisallowed would throw.
InternalDisallowedPopup::InternalDisallowedPopup(std::wstring directory, Clock clock)
    : directory_(std::move(directory)), clock_(clock ? std::move(clock) : Clock(systemMillis)) {}

std::wstring InternalDisallowedPopup::path() const { return directory_ + L"/" + fileName; }

// The user number is unsigned, so the first dash ends it and a negative popup id stays
// unambiguous: 42 and -7 give "42--7".
std::string InternalDisallowedPopup::makeKey(std::uint64_t userNumber, std::int32_t popupId) {
    return std::to_string(userNumber) + "-" + std::to_string(popupId);
}

bool InternalDisallowedPopup::isDisallowed(const std::string& key) const {
    std::string until;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            LOG_INFO << "    popup id = " << key << " allowed (not found)";
            return false;
        }
        until = it->second;
    }
    long long untilMillis = 0;
    try {
        // std::stoll throws invalid_argument for text that does not start with a number and
        // out_of_range for one too large; both derive from logic_error, and both end with the
        // popup allowed.
        untilMillis = std::stoll(until);
    } catch (const std::logic_error&) {
        // Loaded entries are checked already; this guards one stored by hand.
        LOG_ERROR << "    popup id = " << key << " allowed (bad time \"" << until << "\")";
        return false;
    }
    // The end time itself still hides the popup: for an entry of 1000, a clock at 1000 answers
    // true and one at 1001 false.
    if (untilMillis >= clock_()) {
        LOG_INFO << "    popup id = " << key << " disallowed";
        return true;
    }
    LOG_INFO << "    popup id = " << key << " allowed (overtime)";
    return false;
}

void InternalDisallowedPopup::setEntry(const std::string& key, const std::string& untilMillis) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[key] = untilMillis;
}

InternalDisallowedPopup::Entries InternalDisallowedPopup::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

void InternalDisallowedPopup::_load() {
    try {
        const std::wstring file = path();
        LOG_DEBUG << "    " << fileName << " file path : " << file;
        if (!Util::fileExists(file)) {
            LOG_WARN << "    " << fileName << " file does not exist";
            return;
        }
        const rapidjson::Document doc = Util::Json::readFromFile(file);
        // The order matters: HasMember needs an object and doc["disallow"] an existing member, so
        // each test guards the ones after it.
        const bool shaped = doc.IsObject() && doc.MemberCount() > 0 && doc.HasMember("disallow") &&
                            doc["disallow"].IsObject();
        if (!shaped) {
            LOG_ERROR << "    " << fileName << "read fail";
            return;
        }
        // Filled apart from entries_, so a file that yields nothing leaves the store as it was.
        Entries loaded;
        if (Util::Json::generateMap(doc["disallow"], loaded) == 0) {
            LOG_ERROR << "    " << fileName << " generate map fail";
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Entries stored before the load (none in the core's order) win over the file's.
            entries_.insert(loaded.begin(), loaded.end());
        }
        LOG_INFO << "    " << fileName << " load success";
    } catch (const std::exception& e) {
        // A store that cannot be read must never keep the core from being made.
        LOG_ERROR << "    " << fileName << "read fail (" << e.what() << ")";
    } catch (...) {
        LOG_ERROR << "    " << fileName << "read fail";
    }
}

bool InternalDisallowedPopup::flush() const {
    const Entries snapshot = entries();
    if (snapshot.empty()) return true;  // an existing file keeps its old content

    rapidjson::Document doc(rapidjson::kObjectType);
    auto& alloc = doc.GetAllocator();
    rapidjson::Value disallow(rapidjson::kObjectType);
    for (const auto& [key, until] : snapshot) {
        // Key and text are copied into the document's allocator with explicit lengths. AddMember
        // does not look for duplicates; the map's unique keys rule them out.
        disallow.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), alloc),
                           rapidjson::Value(until.c_str(), static_cast<rapidjson::SizeType>(until.size()), alloc),
                           alloc);
    }
    doc.AddMember("disallow", disallow, alloc);

    const std::wstring file = path();
    // The process id keeps two processes that share the folder from writing the same temporary
    // file: id 1234 gives ".orlix.popup.json.tmp1234".
    const std::wstring temporary = file + L".tmp" + std::to_wstring(platform::processId());
    if (!Util::Json::writeToFile(temporary, doc)) {  // the writer logs its own error
        std::remove(Util::toUtf8Lossy(temporary).c_str());
        return false;
    }
    const std::string temporaryName = Util::toUtf8Lossy(temporary);
    syncFile(temporaryName);
    // The rename replaces the old store in one step; when it fails, the old store is still in
    // place and just the temporary file is removed.
    if (std::rename(temporaryName.c_str(), Util::toUtf8Lossy(file).c_str()) != 0) {
        LOG_ERROR << "    could not replace " << file << " json file!";
        std::remove(temporaryName.c_str());
        return false;
    }
    LOG_INFO << "    " << fileName << "file saved";
    return true;
}

}  // namespace sdk
