#include "sdk/state/InternalDisallowedPopup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/env/UtilEnvironment.h"
#include "sdk/env/UtilJson.h"
#include "sdk/platform/LeftTemporaries.h"
#include "sdk/platform/LockFile.h"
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

// A store the file decides for: one read as a store, or none at all (a write that leaves nothing to hide
// removes the file). Anything else (no JSON, a link, a FIFO, past the cap) cannot be read as a store.
bool decides(const StoreFile& store) {
    return store.read.status == platform::FileReadStatus::absent ||
           (store.read.status == platform::FileReadStatus::ok && store.isStore);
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

// Whether anything stands at the path (a file this user may not look at counts as one).
bool somethingAt(const std::wstring& path) {
    if (path.find(L'\0') != std::wstring::npos) return false;
    struct stat info;
    return ::lstat(Util::toUtf8Lossy(path).c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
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
            std::lock_guard<std::mutex> lock(mutex_);
            if (decides(store)) {
                // The file decides, except for the keys changed here and not yet written: those keep
                // their word (a popup shown again here must not come back from the file before the write).
                Entries next = store.entries;
                for (const auto& [key, order] : setHere_) {
                    const auto held = entries_.find(key);
                    if (held != entries_.end()) next[key] = held->second;
                }
                entries_.swap(next);
            } else {
                // No store to follow: what is held stays, less what expired (a change not yet written stays
                // until its write).
                expiredHeld = dropExpired(entries_, now, setHere_);
            }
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
            if (file == storeFile && chosen != directory_) {
                // The empty store a write keeps in the fallback folder, so that the old one is not read.
                LOG_INFO << "    " << fileName << " holds no entry";
            } else {
                LOG_ERROR << "    " << fileName << " generate map fail";
            }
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

void InternalDisallowedPopup::setLockWait(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> writing(flushMutex_);
    lockWait_ = wait;
}

bool InternalDisallowedPopup::flush() noexcept {
    const char* why = "an unknown error";
    try {
        return save();
    } catch (const std::bad_alloc&) {
        why = "out of memory";
    } catch (const std::exception&) {
        why = "an error of the system";
    } catch (...) {
    }
    try {
        LOG_ERROR << "    " << fileName << " was not written (" << why << "): the changes wait for the next write";
    } catch (...) {
        // Nothing more to do without memory.
    }
    return false;
}

bool InternalDisallowedPopup::save() {
    std::lock_guard<std::mutex> writing(flushMutex_);
    // Taken inside the write lock: the last write to finish carries the latest changes.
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
    // Nothing changed here since the last write (the end of a session and the destruction of its core
    // both come here; a process that only read the store leaves the file to the others).
    if (changes == writtenChanges_) return true;
    // Said once: the end of the session and the destruction of its core both come here.
    if (changes == declinedChanges_) return false;
    const std::wstring file = directory + L"/" + fileName;
    const std::string folder = Util::toUtf8Lossy(directory);
    if (directory != directory_ && !platform::makeFolders(folder, platform::MadeFolderMode::lessUmask)) {
        LOG_ERROR << "    could not make the folder " << directory;
        return false;
    }

    const std::string base = Util::toUtf8Lossy(fileName);
    const std::string lockPath = folder + "/" + base + ".lock";
    const platform::LockFile turn(lockPath, lockWait_);
    if (!turn.held()) {
        LOG_WARN << "    " << lockPath << " " << turn.describe() << ": " << fileName
                 << " is written without waiting for another process";
    }
    // Only in this write's turn: a temporary of any age may be the write of the process that holds the
    // lock, stalled before its rename (a slow disk, a stopped process).
    if (turn.held()) {
        if (const std::size_t removed = platform::removeLeftTemporaries(folder, base, platform::kLeftTemporaryAge)) {
            LOG_INFO << "    " << fileName << ": " << removed << " temporary files left by unfinished writes removed";
        }
    }
    const std::int64_t now = clock_();
    const StoreFile onDisk = readStoreFile(file, kMaxFileBytes, now);
    if (mayNotBeRead(onDisk.read)) {
        LOG_ERROR << "    " << file << " could not be read, so it is kept: the popups hidden since are not saved";
        declinedChanges_ = changes;
        return false;
    }
    // Until the fallback folder holds a store, the store is the one beside the executable (as at load).
    StoreFile besideExecutable;
    const StoreFile* store = &onDisk;
    if (onDisk.read.status == platform::FileReadStatus::absent && directory != directory_) {
        besideExecutable = readStoreFile(directory_ + L"/" + fileName, kMaxFileBytes, now);
        store = &besideExecutable;
    }
    Entries written;
    if (decides(*store)) {
        // The file as it is now, with this process's changes: what another process hid or showed again
        // since this one read the file stands.
        written = store->entries;
        for (const auto& [key, order] : setHere) {
            const auto set = entries.find(key);
            if (set != entries.end()) written[key] = set->second;
        }
    } else {
        // Nothing to follow: what memory holds.
        written = entries;
    }
    // A popup shown again here (zero or fewer days: a time already past) goes, as every expired entry.
    dropExpired(written, now, Entries());
    const std::size_t left = dropUntilWithin(written, fileBytes(written), kMaxFileBytes, lastSet);
    if (left > 0) {
        LOG_WARN << "    " << fileName << " would pass " << kMaxFileBytes << " bytes: the " << left
                 << " entries that expire first are left out";
    }

    // In the fallback folder, a store stands for the executable folder's as long as that one is there: with
    // no file here the next load would read the old store again and hide what was shown again here. So
    // there an empty store is kept rather than none.
    const bool keepEmptyStore =
        written.empty() && directory != directory_ && somethingAt(directory_ + L"/" + fileName);
    if (written.empty() && !keepEmptyStore) {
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
        for (const auto& [key, until] : written) {
            disallow.AddMember(
                rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), alloc),
                rapidjson::Value(until.c_str(), static_cast<rapidjson::SizeType>(until.size()), alloc), alloc);
        }
        doc.AddMember("disallow", disallow, alloc);
        if (keepEmptyStore) {
            LOG_INFO << "    " << fileName << " holds no entry any more: an empty one is kept in place of "
                     << directory_ << "/" << fileName;
        }
        // A new file renamed over the store: a crash never leaves half a store, and no link is followed. The
        // store is the player's: 0600 whatever the umask, also over a store of another mode. A failure is
        // logged by the writer.
        if (!Util::Json::writeToFile(file, doc, kMaxFileBytes, 0600)) return false;
        LOG_INFO << "    " << fileName << "file saved";
    }
    writtenChanges_ = changes;
    {
        // The store now holds what the file holds, with what was set here while it was written.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = setHere_.begin(); it != setHere_.end();) {
            if (it->second <= changes) {
                it = setHere_.erase(it);
                continue;
            }
            const auto set = entries_.find(it->first);
            if (set != entries_.end()) written[it->first] = set->second;
            ++it;
        }
        entries_.swap(written);
    }
    return true;
}

}  // namespace sdk
