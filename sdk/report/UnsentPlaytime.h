#pragma once
// The unsent play-time files: where they go and how one is written. The platform's side takes up every
// file named "Playtime_*" in the Unsent folder of the player's data folder; each holds the minutes of
// one report and that report's transaction id, so a file and a delivery of the same minutes are
// counted once.
#include <cstdint>
#include <string>

namespace sdk {

class UnsentPlaytime {
  public:
    // Writes the unsent file of a report of the session's member, in a new file; answers its path, empty
    // when no file could be written (the log says why). Where the platform's folder is refused or the
    // write fails there (a full disk), the file goes to the player's own folder (ownFolder), or, where
    // that is refused too, to ~/.ORLIX<label>-<uid>/Logs/Unsent. Left temporaries of killed writes older
    // than platform::kLeftTemporaryAge are swept in the save's turn at the folder's lock.
    static std::string save(const std::wstring& environmentLabel, const std::string& gameId,
                            std::int64_t minutes, const std::string& transactionId);

    // Writes the report over path, an unsent file, in one step where it lies (whoever reads path finds
    // the old report or the new, whole, never both); answers whether. Never anywhere else: a file that
    // can no longer be rewritten where it lies (its folder full or refused since) keeps what it held, so
    // the minutes on the disk never move between folders and one transaction id is never in two files.
    // The log says why not.
    static bool replace(const std::wstring& environmentLabel, const std::string& gameId, std::int64_t minutes,
                        const std::string& transactionId, const std::string& path);

    // The folder of unsent play-time files: the local application-data folder, "ORLIX" followed by
    // the environment label, "Logs", "Unsent". Empty when no home folder is known. Only the folders from
    // ORLIX<label> down are the library's (platform::openOwnFolder says which folders are refused and
    // which are made private).
    static std::string folder(const std::wstring& environmentLabel);
    // The player's own folder, where the files go when the platform's is refused or cannot take a file:
    // ~/.local/share/ORLIX<label>-<uid>/Logs/Unsent, whatever $XDG_DATA_HOME says, judged the same way.
    // It lies beside ORLIX<label>, never inside it, so it does not pass through a folder refused on the
    // way to the platform's. Empty when no home folder is known.
    static std::string ownFolder(const std::wstring& environmentLabel);
};

}  // namespace sdk
