#include "sdk/platform/UserValueStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "sdk/platform/SafeFile.h"
#include "sdk/platform/SystemInfo.h"

namespace sdk::platform {
namespace {

constexpr const char* kFileName = "user-values.json";

// Writers in this process take turns, so that two updates never lose one another.
std::mutex& storeMutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: usable during static teardown
    return *mutex;
}

std::string storeDirectory() {
    const char* overridden = std::getenv("ORLIX_USER_STORE_DIR");
    if (overridden && *overridden) return overridden;
    const std::string config = userConfigDirectory();
    return config.empty() ? std::string() : config + "/orlix";
}

// What a store file that is there but not a regular file, or larger than the cap, reads as.
enum class Purpose { reading, writing };

// Loads the store into doc: kSuccess; kNotFound when there is no store file yet (doc is then an
// empty object); kAccessDenied or kStoreCorrupt. A FIFO, device, socket or folder at the store's name,
// or a file past the cap, reads as no store file, and is never replaced: a write refuses it. `problem`,
// when given, receives why such a file or one that cannot be read was not loaded.
long loadStore(rapidjson::Document& doc, Purpose purpose, std::string* problem = nullptr) {
    doc.SetObject();
    const std::string path = userValueStoreFile();
    if (path.empty()) return userstore::kNotFound;
    const FileRead read = readRegularFile(path, kMaxUserValueStoreBytes);
    switch (read.status) {
        case FileReadStatus::ok:
            break;
        case FileReadStatus::absent:
            return userstore::kNotFound;
        case FileReadStatus::notRegular:
        case FileReadStatus::tooLarge:
            if (problem) *problem = path + " " + describe(read) + ": read as no store";
            return purpose == Purpose::reading ? userstore::kNotFound : userstore::kAccessDenied;
        case FileReadStatus::unreadable:
        case FileReadStatus::notOwned:  // not asked here: the store lives in the user's own folder
            if (problem) *problem = path + " " + describe(read);
            return userstore::kAccessDenied;
    }
    const std::string& text = read.bytes;
    // Editors and scripts on Windows like to start UTF-8 files with a byte-order mark.
    const size_t skip = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    rapidjson::Document parsed;
    parsed.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text.c_str() + skip,
                                                                                         text.size() - skip);
    if (parsed.HasParseError() || !parsed.IsObject()) return userstore::kStoreCorrupt;
    doc.Swap(parsed);
    return userstore::kSuccess;
}

// Finds the key's object; kNotFound when absent, kStoreCorrupt when it is not an object.
long findKey(const rapidjson::Document& doc, const std::string& subKey, const rapidjson::Value*& key) {
    const auto member = doc.FindMember(rapidjson::StringRef(subKey.c_str(), subKey.size()));
    if (member == doc.MemberEnd()) return userstore::kNotFound;
    if (!member->value.IsObject()) return userstore::kStoreCorrupt;
    key = &member->value;
    return userstore::kSuccess;
}

bool makeDirectories(const std::string& directory) {
    for (size_t pos = 1; pos <= directory.size(); ++pos) {
        if (pos == directory.size() || directory[pos] == '/') {
            const std::string part = directory.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat info;
    return stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True when no value lies deeper than `limit` levels; found without recursion.
bool nestedAtMost(const rapidjson::Value& root, size_t limit) {
    std::vector<std::pair<const rapidjson::Value*, size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (depth > limit) return false;
        if (value->IsArray()) {
            for (const auto& item : value->GetArray()) pending.emplace_back(&item, depth + 1);
        } else if (value->IsObject()) {
            for (const auto& member : value->GetObject()) pending.emplace_back(&member.value, depth + 1);
        }
    }
    return true;
}

// RapidJSON's writer recurses once per level; a store nested deeper is not ours to rewrite.
constexpr size_t kMaxWrittenDepth = 256;

// Replaces the store file through a new file and a rename; private to the user.
long saveStore(const rapidjson::Document& doc) {
    if (!nestedAtMost(doc, kMaxWrittenDepth)) return userstore::kStoreCorrupt;
    const std::string directory = storeDirectory();
    if (directory.empty() || !makeDirectories(directory)) return userstore::kAccessDenied;
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    if (!doc.Accept(writer)) return userstore::kAccessDenied;
    std::string text(buffer.GetString(), buffer.GetSize());
    text += '\n';
    return replaceFile(userValueStoreFile(), text, nullptr, 0600) ? userstore::kSuccess
                                                                  : userstore::kAccessDenied;
}

}  // namespace

std::string userValueStoreFile() {
    const std::string directory = storeDirectory();
    return directory.empty() ? std::string() : directory + "/" + kFileName;
}

long openUserKey(const std::string& subKey, std::string* problem) {
    rapidjson::Document doc;
    const long status = loadStore(doc, Purpose::reading, problem);
    if (status != userstore::kSuccess) return status;
    const rapidjson::Value* key = nullptr;
    return findKey(doc, subKey, key);
}

long queryUserValue(const std::string& subKey, const std::string& name, UserValue& value) {
    rapidjson::Document doc;
    long status = loadStore(doc, Purpose::reading);
    if (status != userstore::kSuccess) return status;
    const rapidjson::Value* key = nullptr;
    status = findKey(doc, subKey, key);
    if (status != userstore::kSuccess) return status;
    const auto member = key->FindMember(rapidjson::StringRef(name.c_str(), name.size()));
    if (member == key->MemberEnd()) return userstore::kNotFound;
    const rapidjson::Value& stored = member->value;
    UserValue result;
    if (stored.IsString()) {
        result.type = UserValueType::text;
        result.data.assign(stored.GetString(), stored.GetStringLength());
        result.size = result.data.size() + 1;
    } else if (stored.IsArray() || stored.IsObject()) {
        // Never serialised: the writer recurses once per level, and outside input may nest deeper
        // than the stack allows.
        result.type = UserValueType::binary;
        result.size = stored.IsArray() ? stored.Size() : stored.MemberCount();
    } else {
        // A scalar: its JSON text is short and written without recursion.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        stored.Accept(writer);
        result.data.assign(buffer.GetString(), buffer.GetSize());
        if (stored.IsUint() || stored.IsInt()) {
            result.type = UserValueType::number32;
            result.size = 4;
        } else if (stored.IsInt64() || stored.IsUint64()) {
            result.type = UserValueType::number64;
            result.size = 8;
        } else {
            result.type = UserValueType::binary;
            result.size = result.data.size();
        }
    }
    value = std::move(result);
    return userstore::kSuccess;
}

long setUserText(const std::string& subKey, const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(storeMutex());
    rapidjson::Document doc;
    const long status = loadStore(doc, Purpose::writing);
    if (status != userstore::kSuccess && status != userstore::kNotFound) return status;
    auto& alloc = doc.GetAllocator();
    auto keyIt = doc.FindMember(rapidjson::StringRef(subKey.c_str(), subKey.size()));
    if (keyIt == doc.MemberEnd()) {
        doc.AddMember(
            rapidjson::Value(subKey.c_str(), static_cast<rapidjson::SizeType>(subKey.size()), alloc),
            rapidjson::Value(rapidjson::kObjectType), alloc);
        keyIt = doc.FindMember(rapidjson::StringRef(subKey.c_str(), subKey.size()));
    } else if (!keyIt->value.IsObject()) {
        keyIt->value.SetObject();
    }
    rapidjson::Value& key = keyIt->value;
    rapidjson::Value stored(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), alloc);
    const auto valueIt = key.FindMember(rapidjson::StringRef(name.c_str(), name.size()));
    if (valueIt != key.MemberEnd()) {
        valueIt->value = stored;
    } else {
        key.AddMember(rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), alloc),
                      stored, alloc);
    }
    return saveStore(doc);
}

long deleteUserKey(const std::string& subKey) {
    std::lock_guard<std::mutex> lock(storeMutex());
    rapidjson::Document doc;
    const long status = loadStore(doc, Purpose::writing);
    if (status != userstore::kSuccess) return status;
    if (!doc.RemoveMember(rapidjson::StringRef(subKey.c_str(), subKey.size()))) return userstore::kNotFound;
    return saveStore(doc);
}

}  // namespace sdk::platform
