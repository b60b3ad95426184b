#include "sdk/env/UtilJson.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/platform/SafeFile.h"

namespace Util::Json {
namespace {

// Iterative parsing keeps a deeply nested file from exhausting the stack; texts must be UTF-8
// because they end up in JSON bodies and HTTP headers.
constexpr unsigned kParseFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

// The file-system name of a wide path; empty when the path cannot name a file (empty, or a NUL
// inside it that would silently shorten it).
std::string fileName(const std::wstring& path) {
    if (path.find(L'\0') != std::wstring::npos) return {};
    return Util::toUtf8Lossy(path);
}

}  // namespace

// The rules of std::stoll (leading blanks, optional sign, digits up to the first non-digit);
// false when the text holds no number or one outside the signed 64-bit range.
bool readMillis(const std::string& text, long long& millis) {
    try {
        millis = std::stoll(text);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

rapidjson::Document parseText(const std::string& text, std::size_t* errorAt) {
    try {
        // Editors on Windows like to start UTF-8 files with a byte-order mark; RapidJSON refuses it.
        const size_t skip = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        rapidjson::Document doc;
        doc.Parse<kParseFlags>(text.c_str() + skip, text.size() - skip);
        if (doc.HasParseError()) {
            if (errorAt) *errorAt = skip + doc.GetErrorOffset();
            return rapidjson::Document();
        }
        return doc;
    } catch (...) {
        if (errorAt) *errorAt = 0;
        return rapidjson::Document();
    }
}

rapidjson::Document readFromFile(const std::wstring& path, std::size_t cap) {
    try {
        const sdk::platform::FileRead read = sdk::platform::readRegularFile(fileName(path), cap);
        if (read.status == sdk::platform::FileReadStatus::absent) {
            LOG_ERROR << "    " << path << " json is_open() Error";
            return rapidjson::Document();
        }
        if (read.status != sdk::platform::FileReadStatus::ok) {
            LOG_ERROR << "    " << path << " " << sdk::platform::describe(read);
            return rapidjson::Document();
        }
        return parseText(read.bytes);
    } catch (...) {
        return rapidjson::Document();
    }
}

bool writeToFile(const std::wstring& path, const rapidjson::Value& value, std::size_t maxBytes, mode_t mode) {
    try {
        // Serialise first, so that a value the writer refuses (a NaN) leaves the old file alone.
        std::string text;
        if (!prettyText(value, text)) {
            LOG_ERROR << "    could not write " << path << " json file: the value is not valid JSON";
            return false;
        }
        if (text.size() > maxBytes) {
            LOG_ERROR << "    could not write " << path << " json file: its " << text.size()
                      << " bytes pass the cap of " << maxBytes;
            return false;
        }
        const std::string name = fileName(path);
        std::string why = "names no file";
        if (name.empty() || !sdk::platform::replaceFile(name, text, &why, mode)) {
            LOG_ERROR << "    could not write " << path << " json file: " << why;
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool prettyText(const rapidjson::Value& value, std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    if (!value.Accept(writer)) return false;
    text.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

std::size_t encodedBytes(const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetSize();
}

int generateMap(const rapidjson::Value& object, std::map<std::string, std::string>& map) {
    if (!object.IsObject() || object.MemberCount() == 0) return 0;
    bool everyMemberStored = true;
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        long long millis = 0;
        if (!member->value.IsString() ||
            !readMillis(std::string(member->value.GetString(), member->value.GetStringLength()), millis)) {
            everyMemberStored = false;
            continue;
        }
        // The number's own text: what is kept, compared and written back is never more than a number.
        map[std::string(member->name.GetString(), member->name.GetStringLength())] = std::to_string(millis);
    }
    return everyMemberStored ? 1 : 0;
}

}  // namespace Util::Json
