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

// Nesting depth of a value, found without recursion.
size_t depthOf(const rapidjson::Value& root) {
    std::vector<std::pair<const rapidjson::Value*, size_t>> pending{{&root, 1}};
    size_t deepest = 0;
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (value->IsArray()) {
            for (const auto& item : value->GetArray()) pending.emplace_back(&item, depth + 1);
        } else if (value->IsObject()) {
            for (const auto& member : value->GetObject()) pending.emplace_back(&member.value, depth + 1);
        }
    }
    return deepest;
}

// RapidJSON's writer recurses once per level: a hostile file nested deeply enough would exhaust the
// stack, so such a document is not written out for the log.
constexpr size_t kMaxPrintedDepth = 64;

// The document on one line, as a log record holds it (the record cuts a large one).
std::string compactText(const rapidjson::Value& value) {
    if (depthOf(value) > kMaxPrintedDepth) return "(nested too deeply to print)";
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!value.Accept(writer)) return {};
    return std::string(buffer.GetString(), buffer.GetSize());
}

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

}  // namespace

rapidjson::Document parseText(const std::string& text) {
    try {
        // Editors on Windows like to start UTF-8 files with a byte-order mark; RapidJSON refuses it.
        const size_t skip = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        rapidjson::Document doc;
        doc.Parse<kParseFlags>(text.c_str() + skip, text.size() - skip);
        if (doc.HasParseError()) return rapidjson::Document();
        LOG_DEBUG << "    " << compactText(doc);
        return doc;
    } catch (...) {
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

bool writeToFile(const std::wstring& path, const rapidjson::Value& value) {
    try {
        // Serialise first, so that a value the writer refuses (a NaN) leaves the old file alone.
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 4);
        if (!value.Accept(writer)) {
            LOG_ERROR << "    could not write " << path << " json file: the value is not valid JSON";
            return false;
        }
        const std::string name = fileName(path);
        std::string why = "names no file";
        if (name.empty() ||
            !sdk::platform::replaceFile(name, std::string(buffer.GetString(), buffer.GetSize()), &why)) {
            LOG_ERROR << "    could not write " << path << " json file: " << why;
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

int generateMap(const rapidjson::Value& object, std::map<std::string, std::string>& map) {
    if (!object.IsObject()) {
        LOG_ERROR << "    generateMap : not a JSON object";
        return 0;
    }
    if (object.MemberCount() == 0) return 0;
    bool everyMemberStored = true;
    size_t members = 0;
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        const bool logged = members++ < kMaxMemberLines;
        const std::string name(member->name.GetString(), member->name.GetStringLength());
        if (!member->value.IsString()) {
            if (logged) {
                LOG_ERROR << "    " << name << " : not a text value, skipped";
            }
            everyMemberStored = false;
            continue;
        }
        const std::string text(member->value.GetString(), member->value.GetStringLength());
        long long millis = 0;
        if (!readMillis(text, millis)) {
            if (logged) {
                LOG_ERROR << "    " << name << " : \"" << text << "\" is not a millisecond time, skipped";
            }
            everyMemberStored = false;
            continue;
        }
        map[name] = text;
        if (logged) {
            LOG_DEBUG << "    " << name << " : " << Util::millisToUtcTimeText(millis);
        }
    }
    if (members > kMaxMemberLines) {
        LOG_DEBUG << "    ... and " << (members - kMaxMemberLines) << " more entries, not listed";
    }
    return everyMemberStored ? 1 : 0;
}

}  // namespace Util::Json
