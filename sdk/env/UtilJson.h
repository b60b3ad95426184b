#pragma once
// The library's small JSON files, read and written with RapidJSON.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <rapidjson/document.h>

namespace Util::Json {

// The text's document; a null document when it is not valid JSON (UTF-8; a leading byte-order mark is
// allowed), and then, when errorAt is given, the byte offset of the error in the text. Nesting costs no
// stack. Nothing of the text is logged: a file may hold what another user must not read.
rapidjson::Document parseText(const std::string& text, std::size_t* errorAt = nullptr);

// The file's document; a null document when the file is not a regular file of at most cap bytes, cannot
// be read, or is not valid JSON. The file is opened without blocking (sdk/platform/SafeFile.h); why it
// could not be read is logged once.
rapidjson::Document readFromFile(const std::wstring& path, std::size_t cap);

// Writes the value pretty-printed (four-blank indent, LF line ends, no byte-order mark), replacing the
// file through a new file in its folder renamed over it: a reader never sees it half written, and a link
// planted at any name leaves its target untouched. A text longer than maxBytes is not written (the
// library writes no file its reader would refuse). The file gets mode less the umask; a private mode
// (0600) exactly, whatever the umask (sdk/platform/SafeFile.h). True when the whole text reached the file.
bool writeToFile(const std::wstring& path, const rapidjson::Value& value, std::size_t maxBytes = SIZE_MAX,
                 mode_t mode = 0666);

// The value as writeToFile writes it (four-blank indent, LF line ends), in text; false, and text
// untouched, for a value the writer refuses (a NaN).
bool prettyText(const rapidjson::Value& value, std::string& text);

// The bytes the writer spends on text as a JSON string, quotes and escapes included.
std::size_t encodedBytes(const std::string& text);

// A decimal millisecond time as std::stoll reads it (leading blanks, a sign, digits up to the first
// non-digit); false when the text holds no number or one outside the signed 64-bit range.
bool readMillis(const std::string& text, long long& millis);

// Stores each member of a JSON object whose value is a decimal millisecond time given as a JSON
// string, read as std::stoll reads it (leading blanks, a sign, digits up to the first non-digit): the
// name mapped to the number's own decimal text, replacing an earlier value of that name. A member of
// another type, or a text that holds no number of the signed 64-bit range, is left out; the members
// that were stored stay in the map. Answers 1 only when every member was stored; 0 when one was left
// out, or when the value is not an object or has no members (the map untouched). Logs nothing: the
// caller tells how many members were left out, never their names or values.
int generateMap(const rapidjson::Value& object, std::map<std::string, std::string>& map);

}  // namespace Util::Json
