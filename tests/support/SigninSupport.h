#pragma once
// What the sign-in tests share: a recorder for the closures of one request, a remote logger that keeps
// the events it is given, and the number of threads of the process.
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/clients/AuthService.h"
#include "sdk/signin/TokenTask.h"

namespace signin_test {

// What the closures of one request received.
template <class Value>
class Outcome {
public:
    std::function<void(bool, Value)> onSuccess() {
        return [this](bool flag, Value value) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++successes_;
            flag_ = flag;
            value_ = std::move(value);
        };
    }
    std::function<void(OrlixPCError)> onError() {
        return [this](OrlixPCError error) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++errors_;
            error_ = error;
        };
    }
    int successes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return successes_;
    }
    int errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    Value value() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    bool flag() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return flag_;
    }
    OrlixPCError error() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    int successes_ = 0;
    int errors_ = 0;
    bool flag_ = false;
    Value value_{};
    OrlixPCError error_{};
};

struct Event {
    std::string type;
    std::map<std::string, std::string> params;
};

// Installed in the remote-logger slot while alive; keeps every event.
class RecordingRemoteLog : public sdk::RemoteLogService {
public:
    bool SendLog(std::string actionType, const std::map<std::string, std::string>& params) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({actionType, params});
        return true;
    }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> events(const std::string& type) const {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.type == type) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

class RemoteLogInstall {
public:
    RemoteLogInstall() : log(std::make_shared<RecordingRemoteLog>()) { sdk::Provider<sdk::RemoteLogService>::set(log); }
    ~RemoteLogInstall() { sdk::Provider<sdk::RemoteLogService>::set(nullptr); }
    std::shared_ptr<RecordingRemoteLog> log;
};

// The threads of this process now.
inline std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// The ids of the threads of this process whose name is name. The renewal chain names its thread
// "orlix-renewal"; threads it starts (the transport's threads, started lazily by a first request)
// inherit the name, so tests compare the sets before and after.
inline std::set<std::string> threadsNamed(const std::string& name) {
    std::set<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string text;
            std::getline(comm, text);
            if (text == name) ids.insert(entry->d_name);
        }
        closedir(dir);
    }
    return ids;
}

// The one renewal thread that is not in earlier (empty when there is none, or more than one).
inline std::string newRenewalThread(const std::set<std::string>& earlier) {
    std::string found;
    for (const auto& id : threadsNamed("orlix-renewal")) {
        if (earlier.count(id)) continue;
        if (!found.empty()) return std::string();
        found = id;
    }
    return found;
}

inline bool threadAlive(const std::string& id) {
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    return comm.good();
}

// Waits for a condition that another thread makes true; the limit only guards against a hang.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A token task whose renewal entry points a test can call.
class TestTokenTask : public sdk::TokenTask {
public:
    using sdk::TokenTask::TokenTask;
    int Init() override {
        if (captureOnInit) captureRenewalSession();
        return 0;
    }
    bool start() { return startRenewal(); }
    bool renewPlain(const std::string& token, int externalError) { return _RenewToken(token, externalError); }
    bool renewGuid(const std::string& token, int externalError) { return _RenewGuidToken(token, externalError); }
    sdk::RenewalSession session() const { return renewalSession(); }
    bool captureOnInit = true;
};

}  // namespace signin_test
