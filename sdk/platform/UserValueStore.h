#pragma once
// The per-user value store: what the registry under HKEY_CURRENT_USER held on Windows.
//
// One JSON file, "user-values.json", in $ORLIX_USER_STORE_DIR when that is set (tests), else in
// $XDG_CONFIG_HOME/orlix, else in ~/.config/orlix; a leading UTF-8 byte-order mark is accepted. Its top-level members are keys (for example
// "SOFTWARE\\VRINDEV"); each key is an object of named values:
//
//   { "SOFTWARE\\VRINDEV": { "CallerDetail": "launcher-1.2" } }
//
// A JSON string is a text value; any other JSON type is a value of another kind (a number is a
// 32- or 64-bit number, everything else raw data), which readers of text values must refuse.
// Status numbers are the ones the registry calls answered, so callers and logs keep their meaning.
#include <cstddef>
#include <optional>
#include <string>

namespace sdk::platform {

namespace userstore {
constexpr long kSuccess = 0;          // ERROR_SUCCESS
constexpr long kNotFound = 2;         // ERROR_FILE_NOT_FOUND: key or value missing
constexpr long kAccessDenied = 5;     // ERROR_ACCESS_DENIED: the store cannot be read or written
constexpr long kStoreCorrupt = 1009;  // ERROR_BADDB: the store file is not a JSON object of objects
}  // namespace userstore

// Value kinds, numbered as the registry's value types.
enum class UserValueType : unsigned long { none = 0, text = 1, binary = 3, number32 = 4, number64 = 11 };

struct UserValue {
    UserValueType type = UserValueType::none;
    // Text values: the UTF-8 text. Numbers, booleans and null: the value's JSON text. Arrays and
    // objects: empty (never serialised: they may nest arbitrarily deep).
    std::string data;
    // Bytes the value occupies, counted as the registry did: a text with its terminator. Arrays and
    // objects: their count of items or members.
    std::size_t size = 0;
};

// The store file's path for the current environment; empty when no home directory is known.
std::string userValueStoreFile();

// The largest store file read: a real one holds a few short texts. Reading looks for the one key and
// value asked for while the text is parsed, without building a document of it, so 1 MiB costs a few
// milliseconds however deeply it nests.
constexpr std::size_t kMaxUserValueStoreBytes = 1024 * 1024;

// Whether the key exists. kSuccess, kNotFound, kAccessDenied or kStoreCorrupt. The store file is read
// only when it is a regular file of at most kMaxUserValueStoreBytes, opened without blocking: a FIFO,
// device, socket or folder at its name, or a larger file, reads as no store (kNotFound). `problem`, when
// given, receives a text for the log when the file was there but not read (empty otherwise).
long openUserKey(const std::string& subKey, std::string* problem = nullptr);

// Reads one value of an existing key. kSuccess with the value filled in, or the failure status
// (kNotFound for a missing key or value).
long queryUserValue(const std::string& subKey, const std::string& name, UserValue& value);

// What openUserKey and queryUserValue would answer for one key and value, from one read of the store.
struct UserValueRead {
    long keyStatus = userstore::kNotFound;    // openUserKey's answer
    long valueStatus = userstore::kNotFound;  // queryUserValue's answer
    UserValue value;                          // when valueStatus is kSuccess
};
UserValueRead readUserValue(const std::string& subKey, const std::string& name,
                            std::string* problem = nullptr);

// Stores a text value, creating the key (and the store file and folders) when needed. The file is
// replaced whole through a new file, so a reader never sees it half-written and a planted link is never
// followed. A store file that reads as none (see openUserKey) is not replaced: kAccessDenied.
long setUserText(const std::string& subKey, const std::string& name, const std::string& text);

// Removes a key with all its values; kNotFound when there was none.
long deleteUserKey(const std::string& subKey);

}  // namespace sdk::platform
