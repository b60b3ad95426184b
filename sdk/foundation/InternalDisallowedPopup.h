#pragma once
// Remembers, per user and popup, until when the user asked not to see a popup again. Loaded from
// ".orlix.popup.json" in the executable's directory when a core is made and written back when the
// core is destroyed, so the choice survives restarts of the game. Written on the game's thread and
// read on HTTP workers (automatic-popup answers): every operation holds the store's own lock.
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

    // The store file in the executable's directory, judged against the system clock.
    InternalDisallowedPopup();
    // The store file in another directory and another clock (tests).
    InternalDisallowedPopup(std::wstring directory, Clock clock);

    // "<user number as unsigned decimal>-<popup id as signed decimal>", e.g. "42-7".
    static std::string makeKey(std::uint64_t userNumber, std::int32_t popupId);

    // True when the key has an entry whose time is now or later.
    bool isDisallowed(const std::string& key) const;

    // Stores the until-time text under the key, replacing an existing entry.
    void setEntry(const std::string& key, const std::string& untilMillis);

    // A copy of all entries.
    Entries entries() const;

    // Fills the entries from the file; called once when the core makes the store. Never throws.
    void _load();

    // Writes the entries to the file; nothing is written when there are none. Called when the
    // core is destroyed. True when the file holds the entries afterwards (or there were none).
    bool flush() const;

    // ".orlix.popup.json"
    const std::wstring fileName = L".orlix.popup.json";
    // The store's full path: the directory, "/" and fileName.
    std::wstring path() const;

private:
    std::wstring directory_;
    Clock clock_;
    mutable std::mutex mutex_;
    Entries entries_;
};

}  // namespace sdk
