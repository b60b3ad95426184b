#pragma once
// Remembers, per user and popup, until when the user asked not to see a popup again. Loaded from
// ".orlix.popup.json" in the executable's directory when a core is made and written back when the
// core is destroyed, so the choice survives restarts of the game. Written on the game's thread and
// read on HTTP workers (automatic-popup answers): every operation holds the store's own lock.
//
// The executable's folder is often not writable on Linux (a system-wide install, a sandboxed package,
// an interpreter hosting the game). Then the store lives in the fallback folder
// ($XDG_DATA_HOME/orlix, by default ~/.local/share/orlix); until a file exists there, the load reads
// the executable folder's file. The load chooses the place once, and flush writes to that place.
//
// File layout: one "disallow" object of text members in key order, four-blank indent, LF line ends,
// no byte-order mark. The reader also accepts a byte-order mark and CR LF line ends.
//
// The file is outside input: whatever it holds, loading never throws; bad entries are skipped with
// an error log and good ones kept. Writing goes to a temporary file in the same folder that is then
// renamed over the store, so a crash never leaves a half-written store behind.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace sdk {

class InternalDisallowedPopup {
public:
    // Popup key ("<user number>-<popup id>") to the decimal milliseconds since 1970 (UTC) until
    // which the popup stays hidden. Entries are never removed; an expired one stays.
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

    // "<user number as unsigned decimal>-<popup id as signed decimal>", e.g. "42-7".
    static std::string makeKey(std::uint64_t userNumber, std::int32_t popupId);

    // True when the key has an entry whose time is now or later.
    bool isDisallowed(const std::string& key) const;

    // Stores the until-time text under the key, replacing an existing entry.
    void setEntry(const std::string& key, const std::string& untilMillis);

    // A copy of all entries.
    Entries entries() const;

    // Chooses the store's place, then fills the entries from the file; called once when the core
    // makes the store. A bad entry is skipped (the others are kept) and an error line says entries
    // were skipped. Never throws.
    void _load();

    // Writes the entries to the chosen place (creating the fallback folder when needed); nothing is
    // written when there are none. Called when the core is destroyed. True when the file holds the
    // entries afterwards (or there were none).
    bool flush() const;

    // ".orlix.popup.json"
    const std::wstring fileName = L".orlix.popup.json";
    // The store's full path: the chosen folder, "/" and fileName (before _load: the first folder).
    std::wstring path() const;

private:
    std::wstring directory_;
    std::wstring fallbackDirectory_;
    Clock clock_;
    FolderCheck isWritable_;
    mutable std::mutex mutex_;
    std::wstring chosenDirectory_;  // guarded by mutex_
    Entries entries_;
};

}  // namespace sdk
