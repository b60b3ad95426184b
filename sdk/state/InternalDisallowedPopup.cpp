#include "sdk/state/InternalDisallowedPopup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/env/UtilEnvironment.h"
#include "sdk/env/UtilJson.h"
#include "sdk/platform/FolderLock.h"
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

// An entry's time; a text that holds none sorts before every time (and has expired).
std::int64_t untilOf(const std::string& text) {
    long long millis = 0;
    return Util::Json::readMillis(text, millis) ? static_cast<std::int64_t>(millis) : INT64_MIN;
}

bool hasExpired(const std::string& until, std::int64_t now) { return untilOf(until) < now; }

// Drops the entries whose time has passed (or that hold none), except the keys in keep; answers how many.
template <class Keep>
std::size_t dropExpired(InternalDisallowedPopup::Entries& entries, std::int64_t now, const Keep& keep) {
    std::size_t dropped = 0;
    for (auto it = entries.begin(); it != entries.end();) {
        if (hasExpired(it->second, now) && keep.count(it->first) == 0) {
            it = entries.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

// Adds the file's entries to held: a key set here since its last write keeps its time; for another
// key in both, the later time wins.
void mergeFile(InternalDisallowedPopup::Entries& held, const InternalDisallowedPopup::Entries& file,
               const std::map<std::string, std::uint64_t>& setHere) {
    for (const auto& [key, until] : file) {
        auto [it, added] = held.emplace(key, until);
        if (!added && setHere.count(key) == 0 && untilOf(until) > untilOf(it->second)) it->second = until;
    }
}

// The bytes of the file around its members: "{\n    \"disallow\": {" before them and "\n    }\n}" after
// them, less the comma the last member goes without.
constexpr std::size_t kFrameBytes = 19 + 8 - 1;

// The bytes a member takes in the file: "\n", eight blanks, key, ": ", value and a comma.
std::size_t memberBytes(const std::string& key, const std::string& until) {
    return 12 + Util::Json::encodedBytes(key) + Util::Json::encodedBytes(until);
}

// The store file as read: what stood at its name and, when it was a store, its usable entries.
struct StoreFile {
    platform::FileRead read;  // how the read went (its bytes dropped once parsed)
    std::size_t size = 0;     // the bytes read
    bool isStore = false;     // JSON whose top object has a "disallow" object
    std::size_t errorAt = SIZE_MAX;  // where the JSON broke, when it did
    std::size_t members = 0;  // members of "disallow"
    std::size_t valid = 0;    // of them, those with a time (the last of a repeated key counted once)
    std::size_t expired = 0;  // of the valid ones, those dropped as expired
    InternalDisallowedPopup::Entries entries;  // the valid unexpired ones
};

StoreFile readStoreFile(const std::wstring& file, std::size_t cap, std::int64_t now) {
    StoreFile store;
    store.read = platform::readOwnRegularFile(Util::toUtf8Lossy(file), cap);
    if (store.read.status != platform::FileReadStatus::ok) return store;
    store.size = store.read.bytes.size();
    const rapidjson::Document doc = Util::Json::parseText(store.read.bytes, &store.errorAt);
    store.read.bytes = std::string();
    store.isStore = doc.IsObject() && doc.MemberCount() > 0 && doc.HasMember("disallow") && doc["disallow"].IsObject();
    if (!store.isStore) return store;
    const rapidjson::Value& disallow = doc["disallow"];
    store.members = disallow.MemberCount();
    Util::Json::generateMap(disallow, store.entries);
    store.valid = store.entries.size();
    store.expired = dropExpired(store.entries, now, InternalDisallowedPopup::Entries());
    return store;
}

// A store that exists but that this user may not read: replacing it would lose entries never seen.
bool mayNotBeRead(const platform::FileRead& read) {
    return platform::isPermissionDenied(read) || read.status == platform::FileReadStatus::notOwned;
}

// Leaves out entries until the file they make (total bytes) fits cap: first any that no file of the
// cap could hold, then those that expire first, keep last of all. Answers how many were left out.
std::size_t dropUntilWithin(InternalDisallowedPopup::Entries& entries, std::size_t total, std::size_t cap,
                            const std::string& keep) {
    if (total <= cap) return 0;
    // Whether it fits a file alone, whether it is keep, its time, key and bytes: sorted, the order to go in.
    std::vector<std::tuple<bool, bool, std::int64_t, std::string, std::size_t>> order;
    order.reserve(entries.size());
    for (const auto& [key, until] : entries) {
        const std::size_t bytes = memberBytes(key, until);
        const bool fits = kFrameBytes + bytes <= cap;
        order.emplace_back(fits, fits && key == keep, untilOf(until), key, bytes);
    }
    std::sort(order.begin(), order.end());
    std::size_t dropped = 0;
    for (const auto& [fits, isKeep, until, key, bytes] : order) {
        if (total <= cap) break;
        entries.erase(key);
        total -= bytes;
        ++dropped;
    }
    return dropped;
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

std::size_t InternalDisallowedPopup::fileBytes(const Entries& entries) {
    if (entries.empty()) return 0;
    std::size_t bytes = kFrameBytes;
    for (const auto& [key, until] : entries) bytes += memberBytes(key, until);
    return bytes;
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
    if (!Util::Json::readMillis(until, untilMillis)) {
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
    setHere_[key] = ++changes_;
    lastSet_ = key;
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
        }
        const std::wstring storeFile = chosen + L"/" + fileName;
        LOG_DEBUG << "    " << fileName << " file path : " << storeFile;
        const std::int64_t now = clock_();
        std::wstring file = storeFile;
        StoreFile store = readStoreFile(file, kMaxFileBytes, now);
        if (chosen != directory_) {
            LOG_INFO << "    " << directory_ << " is not writable: " << fileName << " is kept at " << storeFile;
            // The first session with the fallback starts from what the executable's folder held.
            if (store.read.status == platform::FileReadStatus::absent) {
                file = besideExecutable;
                store = readStoreFile(file, kMaxFileBytes, now);
                if (store.read.status != platform::FileReadStatus::absent) {
                    LOG_DEBUG << "    " << fileName << " read from " << file;
                }
            }
        }
        std::size_t expiredHeld = 0;
        {
            // Entries held already (set in this process, or loaded by an earlier core) meet the file's as
            // in a write; what expired since goes, but a key set here and not yet written stays: it must
            // still outweigh the file's older word on that key.
            std::lock_guard<std::mutex> lock(mutex_);
            mergeFile(entries_, store.entries, setHere_);
            expiredHeld = dropExpired(entries_, now, setHere_);
        }
        if (store.read.status == platform::FileReadStatus::absent) {
            LOG_WARN << "    " << fileName << " file does not exist";
            return;
        }
        if (store.read.status != platform::FileReadStatus::ok) {
            // A FIFO, a device, a folder, a link, a file past the cap, another user's or one we may not
            // read: the store starts empty.
            LOG_ERROR << "    " << file << " " << platform::describe(store.read);
            LOG_ERROR << "    " << fileName << "read fail";
            return;
        }
        if (!store.isStore) {
            if (store.errorAt != SIZE_MAX) {
                LOG_ERROR << "    " << file << " (" << store.size << " bytes) is not JSON: it breaks at byte "
                          << store.errorAt;
            }
            LOG_ERROR << "    " << fileName << "read fail";
            return;
        }
        if (store.members == 0) {
            LOG_ERROR << "    " << fileName << " generate map fail";
            return;
        }
        if (store.valid == store.members) {
            LOG_INFO << "    " << fileName << " load success";
        } else {
            LOG_ERROR << "    " << fileName << " entries were skipped: " << store.valid << " of " << store.members
                      << " loaded";
        }
        LOG_INFO << "    " << fileName << " " << store.entries.size() << " entries kept (" << store.size
                 << " bytes read), " << (store.expired + expiredHeld) << " expired dropped";
    } catch (const std::exception& e) {
        // A store that cannot be read must never keep the core from being made.
        LOG_ERROR << "    " << fileName << "read fail (" << e.what() << ")";
    } catch (...) {
        LOG_ERROR << "    " << fileName << "read fail";
    }
}

bool InternalDisallowedPopup::flush() {
    std::lock_guard<std::mutex> writing(flushMutex_);
    // Taken inside the write lock: the last write to finish holds the latest entries.
    Entries entries;
    std::map<std::string, std::uint64_t> setHere;
    std::string lastSet;
    std::uint64_t changes = 0;
    std::wstring directory;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries = entries_;
        setHere = setHere_;
        lastSet = lastSet_;
        changes = changes_;
        directory = chosenDirectory_;
    }
    if (entries.empty()) return true;  // an existing file keeps its old content
    // The end of a session and the destruction of its core both write; the second has nothing new.
    if (changes == writtenChanges_) return true;
    // Said once: the end of the session and the destruction of its core both come here.
    if (changes == declinedChanges_) return false;
    const std::wstring file = directory + L"/" + fileName;
    if (directory != directory_ && !makeDirectories(directory)) {
        LOG_ERROR << "    could not make the folder " << directory;
        return false;
    }

    const platform::FolderLock turn(Util::toUtf8Lossy(directory), kLockWait);
    if (!turn.held()) {
        LOG_WARN << "    " << directory << " could not be locked (" << platform::errorText(turn.error()) << "): "
                 << fileName << " is written without waiting for another process";
    }
    const std::int64_t now = clock_();
    const StoreFile onDisk = readStoreFile(file, kMaxFileBytes, now);
    if (mayNotBeRead(onDisk.read)) {
        LOG_ERROR << "    " << file << " could not be read, so it is kept: the popups hidden since are not saved";
        declinedChanges_ = changes;
        return false;
    }
    // What another process wrote since this one read the file stays; what expired goes.
    const Entries held = entries;
    mergeFile(entries, onDisk.entries, setHere);
    dropExpired(entries, now, Entries());
    const std::size_t left = dropUntilWithin(entries, fileBytes(entries), kMaxFileBytes, lastSet);
    if (left > 0) {
        LOG_WARN << "    " << fileName << " would pass " << kMaxFileBytes << " bytes: the " << left
                 << " entries that expire first are left out";
    }

    if (entries.empty()) {
        // Nothing left to hide (every entry expired, or was shown again): no store rather than an empty one.
        if (onDisk.read.status == platform::FileReadStatus::ok &&
            ::unlink(Util::toUtf8Lossy(file).c_str()) != 0 && errno != ENOENT) {
            LOG_ERROR << "    " << file << " could not be removed (" << platform::errorText(errno) << ")";
            return false;
        }
        LOG_INFO << "    " << fileName << " holds no entry any more: no file is left";
    } else {
        rapidjson::Document doc(rapidjson::kObjectType);
        auto& alloc = doc.GetAllocator();
        rapidjson::Value disallow(rapidjson::kObjectType);
        for (const auto& [key, until] : entries) {
            disallow.AddMember(
                rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), alloc),
                rapidjson::Value(until.c_str(), static_cast<rapidjson::SizeType>(until.size()), alloc), alloc);
        }
        doc.AddMember("disallow", disallow, alloc);
        // A new file renamed over the store: a crash never leaves half a store, and no link is followed.
        if (!Util::Json::writeToFile(file, doc, kMaxFileBytes)) return false;  // the writer logs its own error
        LOG_INFO << "    " << fileName << "file saved";
    }
    writtenChanges_ = changes;
    {
        // The store now holds what the file holds, with what was set, or loaded by a new session, while it
        // was written.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, until] : entries_) {
            const auto set = setHere_.find(key);
            if (set != setHere_.end() && set->second > changes) {
                entries[key] = until;
                continue;
            }
            const auto before = held.find(key);
            if (before == held.end() || before->second != until) mergeFile(entries, {{key, until}}, {});
        }
        for (auto it = setHere_.begin(); it != setHere_.end();) {
            it = it->second > changes ? std::next(it) : setHere_.erase(it);
        }
        entries_.swap(entries);
    }
    return true;
}

}  // namespace sdk
