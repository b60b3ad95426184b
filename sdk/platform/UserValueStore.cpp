#include "sdk/platform/UserValueStore.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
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

// Both readers and writers parse the text the same way: UTF-8 checked, nesting kept off the stack.
constexpr unsigned kStoreParseFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

// Reads the store file's text into `read`: kSuccess; kNotFound when there is no store file yet;
// kAccessDenied. A FIFO, device, socket or folder at the store's name, or a file past the cap, reads
// as no store file, and is never replaced: a write refuses it. `problem`, when given, receives why
// such a file or one that cannot be read was not loaded. `text` is where the JSON starts in it.
long readStoreText(FileRead& read, std::string_view& text, Purpose purpose, std::string* problem) {
    const std::string path = userValueStoreFile();
    if (path.empty()) return userstore::kNotFound;
    read = readRegularFile(path, kMaxUserValueStoreBytes);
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
    text = read.bytes;
    // Editors and scripts on Windows like to start UTF-8 files with a byte-order mark.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
    return userstore::kSuccess;
}

// Loads the whole store into doc, for a writer: kSuccess; kNotFound when there is no store file yet
// (doc is then an empty object); kAccessDenied or kStoreCorrupt.
long loadStore(rapidjson::Document& doc) {
    doc.SetObject();
    FileRead read;
    std::string_view text;
    const long status = readStoreText(read, text, Purpose::writing, nullptr);
    if (status != userstore::kSuccess) return status;
    rapidjson::Document parsed;
    parsed.Parse<kStoreParseFlags>(text.data(), text.size());
    if (parsed.HasParseError() || !parsed.IsObject()) return userstore::kStoreCorrupt;
    doc.Swap(parsed);
    return userstore::kSuccess;
}

// Looks for one key, and for one value of it, in a single pass over the text as it is parsed: no
// document is built, so a large store costs its parse only. The whole text is still parsed (a store
// broken anywhere is broken). The first member of a name counts, as a document lookup finds it.
class ValueFinder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueFinder> {
public:
    using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

    // name: the value to read, or null to look for the key only.
    ValueFinder(std::string_view key, const std::string* name) : key_(key), name_(name) {}

    bool Null() { return scalar(UserValueType::binary, [](Writer& w) { w.Null(); }); }
    bool Bool(bool b) { return scalar(UserValueType::binary, [b](Writer& w) { w.Bool(b); }); }
    bool Int(int i) { return scalar(UserValueType::number32, [i](Writer& w) { w.Int(i); }); }
    bool Uint(unsigned u) { return scalar(UserValueType::number32, [u](Writer& w) { w.Uint(u); }); }
    bool Int64(std::int64_t i) { return scalar(UserValueType::number64, [i](Writer& w) { w.Int64(i); }); }
    bool Uint64(std::uint64_t u) { return scalar(UserValueType::number64, [u](Writer& w) { w.Uint64(u); }); }
    bool Double(double d) { return scalar(UserValueType::binary, [d](Writer& w) { w.Double(d); }); }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (starts(false)) {
            value_.type = UserValueType::text;
            value_.data.assign(text, length);
            value_.size = value_.data.size() + 1;
        }
        return true;
    }
    bool StartObject() { return open(true); }
    bool StartArray() { return open(false); }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view name(text, length);
        if (depth_ == 1) {
            atKey_ = keyStatus_ == userstore::kNotFound && name == key_;
        } else if (depth_ == 2 && insideKey_) {
            atName_ = name_ != nullptr && valueStatus_ == userstore::kNotFound && name == *name_;
        }
        return true;
    }
    bool EndObject(rapidjson::SizeType members) { return close(members); }
    bool EndArray(rapidjson::SizeType items) { return close(items); }

    bool rootIsObject() const { return rootIsObject_; }
    long keyStatus() const { return keyStatus_; }
    long valueStatus() const { return valueStatus_; }
    UserValue& value() { return value_; }

private:
    // Called as each value starts, before its own level is entered: true when it is the one asked for.
    bool starts(bool isObject) {
        if (depth_ == 0) {
            rootIsObject_ = isObject;
        } else if (depth_ == 1 && atKey_) {
            atKey_ = false;
            keyStatus_ = isObject ? userstore::kSuccess : userstore::kStoreCorrupt;
            insideKey_ = isObject;
        } else if (depth_ == 2 && insideKey_ && atName_) {
            atName_ = false;
            valueStatus_ = userstore::kSuccess;
            return true;
        }
        return false;
    }

    // A scalar value asked for keeps its JSON text, which is short.
    template <typename Write>
    bool scalar(UserValueType type, Write write) {
        if (starts(false)) {
            rapidjson::StringBuffer buffer;
            Writer writer(buffer);
            write(writer);
            value_.type = type;
            value_.data.assign(buffer.GetString(), buffer.GetSize());
            value_.size = type == UserValueType::number32   ? 4
                          : type == UserValueType::number64 ? 8
                                                            : value_.data.size();
        }
        return true;
    }

    // An array or object asked for is never serialised (it may nest arbitrarily deep): its count of
    // items or members, known when it closes, is its size.
    bool open(bool isObject) {
        const bool asked = starts(isObject);
        ++depth_;
        if (asked) {
            value_.type = UserValueType::binary;
            countAt_ = depth_;
        }
        return true;
    }
    bool close(rapidjson::SizeType count) {
        if (depth_ == countAt_) {
            value_.size = count;
            countAt_ = 0;
        }
        if (depth_ == 2) insideKey_ = false;
        --depth_;
        return true;
    }

    std::string_view key_;
    const std::string* name_;
    std::size_t depth_ = 0;    // levels entered: 1 inside the root object, 2 inside one of its keys
    std::size_t countAt_ = 0;  // the level of the array or object asked for, while it is open
    bool rootIsObject_ = false;
    bool atKey_ = false;       // the next value is the key's
    bool insideKey_ = false;   // inside the key's object
    bool atName_ = false;      // the next value is the one asked for
    long keyStatus_ = userstore::kNotFound;
    long valueStatus_ = userstore::kNotFound;
    UserValue value_;
};

// One read of the store for one key and, when name is given, one of its values.
UserValueRead scanStore(const std::string& subKey, const std::string* name, std::string* problem) {
    UserValueRead result;
    FileRead read;
    std::string_view text;
    const long status = readStoreText(read, text, Purpose::reading, problem);
    if (status != userstore::kSuccess) {
        result.keyStatus = result.valueStatus = status;
        return result;
    }
    ValueFinder finder(subKey, name);
    rapidjson::MemoryStream bytes(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(bytes);
    rapidjson::Reader reader;
    if (reader.Parse<kStoreParseFlags>(input, finder).IsError() || !finder.rootIsObject()) {
        result.keyStatus = result.valueStatus = userstore::kStoreCorrupt;
        return result;
    }
    result.keyStatus = finder.keyStatus();
    result.valueStatus = result.keyStatus == userstore::kSuccess ? finder.valueStatus() : result.keyStatus;
    if (result.valueStatus == userstore::kSuccess) result.value = std::move(finder.value());
    return result;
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
    if (directory.empty() || !makeFolders(directory, MadeFolderMode::lessUmask)) return userstore::kAccessDenied;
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
    return scanStore(subKey, nullptr, problem).keyStatus;
}

long queryUserValue(const std::string& subKey, const std::string& name, UserValue& value) {
    UserValueRead read = scanStore(subKey, &name, nullptr);
    if (read.valueStatus == userstore::kSuccess) value = std::move(read.value);
    return read.valueStatus;
}

UserValueRead readUserValue(const std::string& subKey, const std::string& name, std::string* problem) {
    return scanStore(subKey, &name, problem);
}

long setUserText(const std::string& subKey, const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(storeMutex());
    rapidjson::Document doc;
    const long status = loadStore(doc);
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
    const long status = loadStore(doc);
    if (status != userstore::kSuccess) return status;
    if (!doc.RemoveMember(rapidjson::StringRef(subKey.c_str(), subKey.size()))) return userstore::kNotFound;
    return saveStore(doc);
}

}  // namespace sdk::platform
