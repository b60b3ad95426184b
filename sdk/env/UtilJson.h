#pragma once
// The library's small JSON files, read and written with RapidJSON.
#include <map>
#include <string>

#include <rapidjson/document.h>

namespace Util::Json {

// The file's document; a null document when the file cannot be opened or is not valid JSON
// (UTF-8; a leading byte-order mark is allowed).
rapidjson::Document readFromFile(const std::wstring& path);

// Writes the value pretty-printed (four-blank indent, LF line ends, no byte-order mark),
// replacing the file. True when the whole text reached the file.
bool writeToFile(const std::wstring& path, const rapidjson::Value& value);

// Stores each member of a JSON object whose value is a decimal millisecond time given as a JSON
// string (the name mapped to the text, replacing an earlier value of that name). A member of
// another type, or a text that is not a number of the signed 64-bit range, is left out with an
// error log; the members that were stored stay in the map. Answers 1 only when every member was
// stored; 0 when one was left out, or when the value is not an object or has no members (the map
// untouched).
int generateMap(const rapidjson::Value& object, std::map<std::string, std::string>& map);

}  // namespace Util::Json
