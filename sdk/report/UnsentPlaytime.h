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
    // Writes the unsent file of a report of the session's member; answers its path, empty when no file
    // could be written (the log says why).
    static std::string save(const std::wstring& environmentLabel, const std::string& gameId, std::int64_t minutes,
                            const std::string& transactionId);

    // The folder of unsent play-time files: the local application-data folder, "ORLIX" followed by
    // the environment label, "Logs", "Unsent". Empty when no home folder is known. Used whenever its
    // folders are the player's (platform::openOwnFolder): one the group or others may write is made 0700
    // first.
    static std::string folder(const std::wstring& environmentLabel);
    // Where the files go when a folder on the way to that one is not the player's (another user's, a link,
    // or the data folder in another user's folder that others may write), or cannot be made: "Unsent-<uid>"
    // under the player's home data folder, ~/.local/share/ORLIX<label>/Logs/Unsent-<uid>, whatever
    // $XDG_DATA_HOME says (a data folder in a shared place is how another user's folder comes to be in the
    // way), judged the same way. Empty when no home folder is known. The folders the library makes on the
    // way to either are 0700, the files 0600.
    static std::string ownFolder(const std::wstring& environmentLabel);
};

}  // namespace sdk
