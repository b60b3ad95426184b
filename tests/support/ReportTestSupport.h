/*
 * Sets up a session and a recording game for report tests. Session fills a set of records and puts
 * them, a CallbackQueue and an EventJournal into the sdk::Provider slots, then empties the slots
 * when it ends. Jobs in the queue run when the test calls pump or pumpUntil, which hand them a
 * table from gameTable; its callbacks write to g_notices, and pump takes the notices out again.
 * Slots and notices are process-wide, so keep one Session alive at a time and call clearNotices
 * where a test may have left some behind.
 */
#pragma once
// What the report suites share: the process-wide records a session publishes, a remote logger that
// keeps every event, and a game whose callbacks record what reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/state/InternalConfig.h"
#include "sdk/state/InternalLanguageResource.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"

namespace report_test {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPatience = 10s;  // real time; only a broken job waits this long

// Waits for a condition with a deadline that only guards against hangs.
template <class Cond>
bool await(std::mutex& mutex, std::condition_variable& cv, Cond cond) {
    // cond runs with the mutex held, so it must not lock it again. It is tested before the first
    // wait, so a change notified earlier is not missed, and its last value is the answer.
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kPatience, cond);
}

struct Event {
    std::string type;
    std::map<std::string, std::string> params;
};

// Keeps every remote event; sends nothing.
class EventJournal : public sdk::RemoteLogService {
public:
    // Notifies after the lock is released, so that a woken awaitCount does not run straight into a
    // held mutex. Answers true each time, as keeping the event is all there is to do.
    bool SendLog(std::string type, const std::map<std::string, std::string>& params) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({type, params});
        }
        cv_.notify_all();
        return true;
    }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Filters the copy that events() returns. That overload takes the mutex itself, so locking it
    // here as well would deadlock.
    std::vector<Event> events(const std::string& type) const {
        std::vector<Event> out;
        for (const auto& e : events())
            if (e.type == type) out.push_back(e);
        return out;
    }
    // Counts the events of the type since the last clear, not since the call: with one already
    // kept, waiting for 2 needs just one more, and waiting for 0 returns at once.
    bool awaitCount(const std::string& type, std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] {
            std::size_t count = 0;
            for (const auto& e : events_) count += e.type == type;
            return count >= n;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// The records of one session, published into the provider slots; put back to empty on destruction.
struct Session {
    // The members stay open to the test, which can update a record after it was published: the
    // slot was given this same shared pointer.
    sdk::Shared<sdk::InternalConfig> config = std::make_shared<sdk::Guarded<sdk::InternalConfig>>();
    sdk::Shared<sdk::InternalToken> token = std::make_shared<sdk::Guarded<sdk::InternalToken>>();
    sdk::Shared<sdk::InternalUserInfo> user = std::make_shared<sdk::Guarded<sdk::InternalUserInfo>>();
    sdk::Shared<sdk::InternalKvrInfo> kvr = std::make_shared<sdk::Guarded<sdk::InternalKvrInfo>>();
    sdk::Shared<sdk::InternalGameProfile> profile = std::make_shared<sdk::Guarded<sdk::InternalGameProfile>>();
    sdk::Shared<sdk::InternalShutdownInfo> shutdown = std::make_shared<sdk::Guarded<sdk::InternalShutdownInfo>>();
    sdk::Shared<sdk::InternalLanguage> language = std::make_shared<sdk::Guarded<sdk::InternalLanguage>>();
    std::shared_ptr<sdk::InternalLanguageResource> resource = std::make_shared<sdk::InternalLanguageResource>();
    std::shared_ptr<sdk::CallbackQueue> queue = std::make_shared<sdk::CallbackQueue>();
    std::shared_ptr<EventJournal> journal = std::make_shared<EventJournal>();

    // The records are filled before they are published, so code that takes one from its slot finds
    // the values in place. kvr, profile and shutdown keep their defaults until a test sets them.
    Session() {
        config->update([](sdk::InternalConfig& c) { c.gameId = "G1"; });
        token->update([](sdk::InternalToken& t) { t.accessToken = "tok-123"; });
        user->update([](sdk::InternalUserInfo& u) { u.memberNo = 4321; });
        language->update([](sdk::InternalLanguage& l) { l.languageCode = "en"; });
        resource->loadDefaults();
        sdk::Provider<sdk::InternalConfig>::set(config);
        sdk::Provider<sdk::InternalToken>::set(token);
        sdk::Provider<sdk::InternalUserInfo>::set(user);
        sdk::Provider<sdk::InternalKvrInfo>::set(kvr);
        sdk::Provider<sdk::InternalGameProfile>::set(profile);
        sdk::Provider<sdk::InternalShutdownInfo>::set(shutdown);
        sdk::Provider<sdk::InternalLanguage>::set(language);
        sdk::Provider<sdk::InternalLanguageResource>::set(resource);
        sdk::Provider<sdk::CallbackQueue>::set(queue);
        sdk::Provider<sdk::RemoteLogService>::set(journal);
    }
    // Mirrors the constructor slot by slot: a slot added there needs its line here, or its record
    // outlives the session and reaches the next test.
    ~Session() {
        sdk::Provider<sdk::InternalConfig>::set(nullptr);
        sdk::Provider<sdk::InternalToken>::set(nullptr);
        sdk::Provider<sdk::InternalUserInfo>::set(nullptr);
        sdk::Provider<sdk::InternalKvrInfo>::set(nullptr);
        sdk::Provider<sdk::InternalGameProfile>::set(nullptr);
        sdk::Provider<sdk::InternalShutdownInfo>::set(nullptr);
        sdk::Provider<sdk::InternalLanguage>::set(nullptr);
        sdk::Provider<sdk::InternalLanguageResource>::set(nullptr);
        sdk::Provider<sdk::CallbackQueue>::set(nullptr);
        sdk::Provider<sdk::RemoteLogService>::set(nullptr);
        // The constructor publishes no callbacks, but a test may have done so; an empty table
        // replaces them.
        sdk::publishCallbacks(OrlixPCCallback{});
    }
};

// ---- the game --------------------------------------------------------------------------------------

struct Notice {
    std::string kind;  // "overimmersion" or "shutdown"
    std::wstring message;
    // Which meaning applies depends on kind: onOverImmersion stores the elapsed hours here,
    // onShutdown the time in advance.
    int number = 0;    // hours, or minutes in advance
    int exposure = 0;  // minimum exposure, or exposure
};

// The callbacks receive the notice and no context pointer, so globals are their only way to the
// record. The mutex guards every access to g_notices.
inline std::mutex g_noticeMutex;
inline std::vector<Notice> g_notices;

inline void onOverImmersion(OrlixPCOverImmersionNotice n) {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    // The message is copied into a string of its own, so the record does not depend on how long
    // the pointer stays valid. "(null)" keeps a null message apart from an empty one.
    g_notices.push_back({"overimmersion", n.message ? n.message : L"(null)", n.elapsedTimeInHours,
                         n.minExposureTimeInSeconds});
}
inline void onShutdown(OrlixPCShutdownNotice n) {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    g_notices.push_back({"shutdown", n.message ? n.message : L"(null)", n.inadvanceTime, n.exposureTimeInSeconds});
}
inline void onError(OrlixPCError) {}
inline void onInitComplete() {}

inline OrlixPCCallback gameTable(bool overImmersion, bool shutdown) {
    // Value-initialised, so a callback that was not asked for stays null, like a game that never
    // registered it.
    OrlixPCCallback table{};
    table.OnError = onError;
    table.OnInitComplete = onInitComplete;
    if (overImmersion) table.OnOverImmersion = onOverImmersion;
    if (shutdown) table.OnShutdown = onShutdown;
    return table;
}

inline void clearNotices() {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    g_notices.clear();
}

// Runs every queued job on this thread (the game's) with the table; answers what reached the game.
inline std::vector<Notice> pump(sdk::CallbackQueue& queue, const OrlixPCCallback& table) {
    sdk::QueuedCallback job;
    while (queue.try_pop(job)) job(table);
    // Locked only after the queue is drained, because the callbacks the jobs reach take this same
    // mutex. The swap reads and empties the list in one step; notices left over from before this
    // call are returned as well.
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    std::vector<Notice> out;
    out.swap(g_notices);
    return out;
}

// Pumps until `count` notices have reached the game (a notice's event may be sent just before its
// job is queued); answers them, fewer only when the deadline ran out.
inline std::vector<Notice> pumpUntil(sdk::CallbackQueue& queue, const OrlixPCCallback& table, std::size_t count) {
    std::vector<Notice> out;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // A count of 0 returns without pumping. One pump drains the whole queue, so the answer can
    // exceed the count: with two notices queued, a count of 1 gives both.
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (auto& n : pump(queue, table)) out.push_back(std::move(n));
        if (out.size() < count) std::this_thread::sleep_for(1ms);
    }
    return out;
}

}  // namespace report_test
