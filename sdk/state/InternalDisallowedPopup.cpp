#include "sdk/state/InternalDisallowedPopup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <rapidjson/document.h>

#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/env/UtilEnvironment.h"
#include "sdk/env/UtilJson.h"
#include "sdk/platform/SafeFile.h"
#include "sdk/platform/SystemInfo.h"

namespace sdk {
namespace {

std::int64_t systemMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool folderIsWritable(const std::wstring& directory) {
    if (directory.empty() || directory.find(L'\0') != std::wstring::npos) return false;
    const std::string name = Util::toUtf8Lossy(directory);
    struct stat info;
    // access() also answers "no" on a read-only file system, for root as well.
    return ::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(name.c_str(), W_OK | X_OK) == 0;
}

// Makes the folder and its missing parents (private to the user).
bool makeDirectories(const std::wstring& directory) {
    if (directory.empty() || directory.find(L'\0') != std::wstring::npos) return false;
    const std::string name = Util::toUtf8Lossy(directory);
    for (size_t pos = 1; pos <= name.size(); ++pos) {
        if (pos == name.size() || name[pos] == '/') {
            const std::string part = name.substr(0, pos);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat info;
    return ::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::wstring defaultFallbackDirectory() {
    const std::string data = platform::localAppDataDirectory();
    return data.empty() ? std::wstring() : Util::fromUtf8(data + "/orlix");
}

}  // namespace

InternalDisallowedPopup::InternalDisallowedPopup()
    : InternalDisallowedPopup(Util::Environment::getModuleDirectory(), defaultFallbackDirectory(), systemMillis) {}

InternalDisallowedPopup::InternalDisallowedPopup(std::wstring directory, Clock clock)
    : InternalDisallowedPopup(std::move(directory), std::wstring(), std::move(clock)) {}

InternalDisallowedPopup::InternalDisallowedPopup(std::wstring directory, std::wstring fallbackDirectory, Clock clock,
                                                 FolderCheck isWritable)
    : directory_(std::move(directory)),
      fallbackDirectory_(std::move(fallbackDirectory)),
      clock_(clock ? std::move(clock) : Clock(systemMillis)),
      isWritable_(isWritable ? std::move(isWritable) : FolderCheck(folderIsWritable)),
      chosenDirectory_(directory_) {}

std::shared_ptr<InternalDisallowedPopup> InternalDisallowedPopup::shared() {
    // Never destroyed: a core released at unload still writes it.
    static const auto* const store = new std::shared_ptr<InternalDisallowedPopup>(
        std::make_shared<InternalDisallowedPopup>());
    return *store;
}

std::wstring InternalDisallowedPopup::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chosenDirectory_ + L"/" + fileName;
}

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
        untilMillis = std::stoll(until);
    } catch (const std::logic_error&) {
        // Loaded entries are checked already; this guards one stored by hand.
        LOG_ERROR << "    popup id = " << key << " allowed (bad time \"" << until << "\")";
        return false;
    }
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
    ++changes_;
}

InternalDisallowedPopup::Entries InternalDisallowedPopup::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

void InternalDisallowedPopup::_load() {
    try {
        const std::wstring besideExecutable = directory_ + L"/" + fileName;
        std::wstring chosen = directory_;
        if (!fallbackDirectory_.empty() && !isWritable_(directory_)) chosen = fallbackDirectory_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            chosenDirectory_ = chosen;
            keepUnreadableFile_ = false;
        }
        const std::wstring storeFile = chosen + L"/" + fileName;
        LOG_DEBUG << "    " << fileName << " file path : " << storeFile;
        std::wstring file = storeFile;
        platform::FileRead read = platform::readRegularFile(Util::toUtf8Lossy(file), kMaxFileBytes);
        if (chosen != directory_) {
            LOG_INFO << "    " << directory_ << " is not writable: " << fileName << " is kept at " << storeFile;
            // The first session with the fallback starts from what the executable's folder held.
            if (read.status == platform::FileReadStatus::absent) {
                file = besideExecutable;
                read = platform::readRegularFile(Util::toUtf8Lossy(file), kMaxFileBytes);
                if (read.status != platform::FileReadStatus::absent) {
                    LOG_DEBUG << "    " << fileName << " read from " << file;
                }
            }
        }
        if (read.status == platform::FileReadStatus::absent) {
            LOG_WARN << "    " << fileName << " file does not exist";
            return;
        }
        if (read.status != platform::FileReadStatus::ok) {
            // A FIFO, a device, a folder, a file past the cap or one we may not read: the store starts empty.
            LOG_ERROR << "    " << file << " " << platform::describe(read);
            LOG_ERROR << "    " << fileName << "read fail";
            if (file == storeFile && platform::isPermissionDenied(read)) {
                // Replacing it would lose entries we never saw (another user's store, say).
                std::lock_guard<std::mutex> lock(mutex_);
                keepUnreadableFile_ = true;
            }
            return;
        }
        const rapidjson::Document doc = Util::Json::parseText(read.bytes);
        const bool shaped = doc.IsObject() && doc.MemberCount() > 0 && doc.HasMember("disallow") &&
                            doc["disallow"].IsObject();
        if (!shaped) {
            LOG_ERROR << "    " << fileName << "read fail";
            return;
        }
        const rapidjson::Value& disallow = doc["disallow"];
        if (disallow.MemberCount() == 0) {
            LOG_ERROR << "    " << fileName << " generate map fail";
            return;
        }
        Entries loaded;
        const bool everyEntryStored = Util::Json::generateMap(disallow, loaded) == 1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Entries held already (set in this process, or loaded by an earlier core) win over the
            // file's, which an earlier core may not have written yet. A bad entry never costs the good ones.
            entries_.insert(loaded.begin(), loaded.end());
        }
        if (everyEntryStored) {
            LOG_INFO << "    " << fileName << " load success";
        } else {
            LOG_ERROR << "    " << fileName << " entries were skipped: " << loaded.size() << " of "
                      << disallow.MemberCount() << " loaded";
        }
    } catch (const std::exception& e) {
        // A store that cannot be read must never keep the core from being made.
        LOG_ERROR << "    " << fileName << "read fail (" << e.what() << ")";
    } catch (...) {
        LOG_ERROR << "    " << fileName << "read fail";
    }
}

bool InternalDisallowedPopup::flush() const {
    std::lock_guard<std::mutex> writing(flushMutex_);
    // Taken inside the write lock: the last write to finish holds the latest entries.
    Entries snapshot;
    std::uint64_t changes = 0;
    std::wstring directory;
    bool keepFile = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot = entries_;
        changes = changes_;
        directory = chosenDirectory_;
        keepFile = keepUnreadableFile_;
    }
    if (snapshot.empty()) return true;  // an existing file keeps its old content
    // The end of a session and the destruction of its core both write; the second has nothing new.
    if (changes == writtenChanges_) return true;
    const std::wstring file = directory + L"/" + fileName;
    if (keepFile) {
        // Said once: the end of the session and the destruction of its core both come here.
        if (changes != declinedChanges_) {
            LOG_ERROR << "    " << file
                      << " could not be read, so it is kept: the popups hidden since are not saved";
            declinedChanges_ = changes;
        }
        return false;
    }

    rapidjson::Document doc(rapidjson::kObjectType);
    auto& alloc = doc.GetAllocator();
    rapidjson::Value disallow(rapidjson::kObjectType);
    for (const auto& [key, until] : snapshot) {
        disallow.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), alloc),
                           rapidjson::Value(until.c_str(), static_cast<rapidjson::SizeType>(until.size()), alloc),
                           alloc);
    }
    doc.AddMember("disallow", disallow, alloc);

    if (directory != directory_ && !makeDirectories(directory)) {
        LOG_ERROR << "    could not make the folder " << directory;
        return false;
    }
    // A new file renamed over the store: a crash never leaves half a store, and no link is followed.
    if (!Util::Json::writeToFile(file, doc)) return false;  // the writer logs its own error
    writtenChanges_ = changes;
    LOG_INFO << "    " << fileName << "file saved";
    return true;
}

}  // namespace sdk
