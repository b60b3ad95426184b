#pragma once
// Remembers, per user and popup, until when the user asked not to see a popup again, in
// ".orlix.popup.json" in the executable's directory, so the choice survives restarts of the game.
//
// The cores of one process share one store (shared()): each core loads the file into it when it is
// made, and writes it when its session ends and when it is destroyed. A session therefore sees every
// popup hidden earlier in the process even when the core before it has not written the file yet (a
// new session started from inside a game callback, while the pump still holds the old core), and
// every write carries the changes of all sessions, so a core that goes late never writes an older set
// over a newer one. Written on the game's thread and read on HTTP workers (automatic-popup answers):
// every operation holds the store's own lock.
//
// Other processes of the game may share the file (two games started from one folder). The file decides
// for every popup this process did not change: a write reads the file as it is then and applies to it only
// what this process changed since its last write (the popups hidden here, with their times, and those
// shown again here, which are removed), so a copy loaded earlier never brings back what another process
// has since shown again or let go. A load does the same: the file's entries, with the changes not yet
// written. Only where the file cannot be read as a store (no JSON, a link, a FIFO, past the cap) does the
// write keep what memory holds instead; a missing file is a store without entries (a write that leaves
// nothing to hide removes the file, except in the fallback folder below). The read, the changes and the
// rename run under a lock file beside the store (platform::LockFile, ".orlix.popup.json.lock", which only
// the player can hold), so two processes that write at the same moment take turns instead of one losing
// the other's changes. A write that holds the lock also removes the temporaries that writes killed mid-way
// left beside the store more than a minute ago (one without it leaves them: a temporary of any age may be
// the holder's write, stalled before its rename).
//
// The executable's folder is often not writable on Linux (a system-wide install, a sandboxed package,
// an interpreter hosting the game). Then the store lives in the fallback folder
// ($XDG_DATA_HOME/orlix, by default ~/.local/share/orlix); until a file exists there, the load reads
// the executable folder's file. The load chooses the place once, and flush writes to that place. Once
// written, the fallback file stays while the executable's folder holds a store: a write that leaves
// nothing to hide there keeps an empty store ({"disallow": {}}), so that the next load does not read the
// old store again and hide what was shown again since.
//
// File layout: one "disallow" object of text members in key order, four-blank indent, LF line ends,
// no byte-order mark. The reader also accepts a byte-order mark and CR LF line ends. The store is the
// player's: written 0600 whatever the umask (a store of another mode is replaced by the next write).
//
// The file is outside input, in a folder that others may write to: whatever it holds, loading never
// throws; bad entries are skipped with an error log that counts them and good ones kept. It is read
// only when it is a regular file of at most kMaxFileBytes that belongs to the player (the process's
// effective user), opened without blocking and without following a link: anything else (a FIFO, a
// device, a folder, a link, a larger file, another user's file) is a store that cannot be read ("read
// fail"), and the store starts empty. Nothing of its content reaches the log, only its name, size,
// entry counts and where its JSON broke. Writing goes to a new file with an unpredictable name in the
// same folder that is then renamed over the store, so a crash never leaves a half-written store behind
// and a link planted at any name leaves its target untouched. A store that exists but that this user may
// not read (permission denied, or another user's) is never replaced.
//
// Expired entries are dropped at load and at write. A write never passes kMaxFileBytes, so the library
// always reads back what it wrote: when the entries would, those that expire first are left out until
// the rest fits (the popup hidden last is kept), and the log says how many.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/platform/LockFile.h"

namespace sdk {

class InternalDisallowedPopup {
public:
    // Popup key ("<user number>-<popup id>") to the decimal milliseconds since 1970 (UTC) until
    // which the popup stays hidden.
    using Entries = std::map<std::string, std::string>;
    // The current system time in milliseconds since 1970.
    using Clock = std::function<std::int64_t()>;

    // Whether a folder can take the store (a new file and a rename in it).
    using FolderCheck = std::function<bool(const std::wstring& directory)>;

    // The store file in the executable's directory, with the user's data folder as the fallback,
    // judged against the system clock.
    InternalDisallowedPopup();
    // The store file in another directory and another clock, without a fallback (tests).
    InternalDisallowedPopup(std::wstring directory, Clock clock);
    // Another directory and fallback directory (an empty fallback: none); an empty check asks the
    // file system.
    InternalDisallowedPopup(std::wstring directory, std::wstring fallbackDirectory, Clock clock,
                            FolderCheck isWritable = {});

    // The store every core of the process uses unless it is given one: made (beside the executable,
    // with the user's data folder as the fallback) on the first call, never destroyed.
    static std::shared_ptr<InternalDisallowedPopup> shared();

    // "<user number as unsigned decimal>-<popup id as signed decimal>", e.g. "42-7".
    static std::string makeKey(std::uint64_t userNumber, std::int32_t popupId);

    // True when the key has an entry whose time is now or later.
    bool isDisallowed(const std::string& key) const;

    // Stores the until-time text under the key, replacing an existing entry.
    void setEntry(const std::string& key, const std::string& untilMillis);

    // A copy of all entries.
    Entries entries() const;

    // Chooses the store's place, then takes the file's entries (with the changes made here and not yet
    // written, see above), the expired ones dropped; called by each core that is made with the store. A
    // bad entry is skipped (the others are kept) and an error line says how many were. Never throws.
    void _load();

    // Applies the changes made here since the last write to the file at the chosen place (see above) and
    // writes the result there (creating the fallback folder when needed); the store in memory then holds
    // what was written, with what was set meanwhile. Nothing is written when nothing was set since the
    // last write that succeeded; a file left without an unexpired entry is removed (in the fallback folder,
    // while the executable's folder holds a store, it is written empty instead). Called when a session
    // ends and when a core is destroyed. Writes are serialised and each takes the changes when its turn
    // comes. True when the file holds the changes afterwards (or there were none). When the file is there
    // but this user may not read it, it is kept, nothing is written, and the log says so once. Never
    // throws (it runs in destructors and at exit): a failure, memory exhaustion included, is logged and
    // answers false, the changes kept for the next write.
    bool flush() noexcept;

    // How long a write waits for the lock (platform::kLockWait unless set): tests on a machine far slower
    // than a player's.
    void setLockWait(std::chrono::milliseconds wait);

    // The largest store read and written: 1 MiB holds at least 15,000 hidden popups whatever their keys
    // and times (a real store holds a few dozen), and loads in under 20 ms on the game's thread.
    static constexpr std::size_t kMaxFileBytes = 1024 * 1024;

    // The bytes of the file the entries are written as (the layout above); 0 for none.
    static std::size_t fileBytes(const Entries& entries);

    // ".orlix.popup.json"
    const std::wstring fileName = L".orlix.popup.json";
    // The store's full path: the chosen folder, "/" and fileName (before _load: the first folder).
    std::wstring path() const;

private:
    std::wstring directory_;
    std::wstring fallbackDirectory_;
    Clock clock_;
    FolderCheck isWritable_;
    bool save();

    mutable std::mutex mutex_;
    std::wstring chosenDirectory_;  // guarded by mutex_
    Entries entries_;               // guarded by mutex_
    std::uint64_t changes_ = 0;     // guarded by mutex_; counts setEntry calls
    // guarded by mutex_: the keys set since they were last written (this process's changes), each with
    // changes_ at its last set
    std::map<std::string, std::uint64_t> setHere_;
    std::string lastSet_;  // guarded by mutex_; the key of the latest setEntry
    // Held for a whole flush, so that the last write to finish carries the latest entries.
    std::mutex flushMutex_;
    std::uint64_t writtenChanges_ = 0;   // guarded by flushMutex_; changes_ at the last write
    std::uint64_t declinedChanges_ = 0;  // guarded by flushMutex_; changes_ when a write was declined
    std::chrono::milliseconds lockWait_ = platform::kLockWait;  // guarded by flushMutex_
};

}  // namespace sdk
