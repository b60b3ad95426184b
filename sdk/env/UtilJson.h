#pragma once
// The library's small JSON files, read and written with RapidJSON.
#include <cstddef>
#include <map>
#include <string>

#include <rapidjson/document.h>

namespace Util::Json {

// The text's document; a null document when it is not valid JSON (UTF-8; a leading byte-order mark is
// allowed). Nesting costs no stack. At debug level the document is logged, cut after 16 KiB.
rapidjson::Document parseText(const std::string& text);

// The file's document; a null document when the file is not a regular file of at most cap bytes, cannot
// be read, or is not valid JSON. The file is opened without blocking (sdk/platform/SafeFile.h); why it
// could not be read is logged once.
rapidjson::Document readFromFile(const std::wstring& path, std::size_t cap);

// Writes the value pretty-printed (four-blank indent, LF line ends, no byte-order mark), replacing the
// file through a new file in its folder renamed over it: a reader never sees it half written, and a link
// planted at any name leaves its target untouched. True when the whole text reached the file.
bool writeToFile(const std::wstring& path, const rapidjson::Value& value);

// Stores each member of a JSON object whose value is a decimal millisecond time given as a JSON
// string (the name mapped to the text, replacing an earlier value of that name). A member of
// another type, or a text that is not a number of the signed 64-bit range, is left out with an
// error log; the members that were stored stay in the map. Answers 1 only when every member was
// stored; 0 when one was left out, or when the value is not an object or has no members (the map
// untouched). One log line per member for the first kMaxMemberLines members, then one line saying how
// many more there were: a large file must not roll the log away.
constexpr std::size_t kMaxMemberLines = 200;
int generateMap(const rapidjson::Value& object, std::map<std::string, std::string>& map);

}  // namespace Util::Json
