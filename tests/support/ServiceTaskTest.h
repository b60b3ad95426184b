#pragma once
// What the tests of the service task's operations share: the simulated platform, a remote logger that
// records the events the task sends, a core with its real callback queue and pump around one task,
// and what the game's callbacks received, copied during the call. A test's fixture derives from
// ServiceTaskTest<its Delivered>, installs its routes and fills the callback table in SetUp after
// the base's, then hands its task to startCore.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/state/CallbackQueue.h"
#include "sdk/core/Core.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/services/HttpTask.h"
#include "sim/platform/PlatformService.h"
#include "support/SimPlatform.h"

namespace orlix::test {

// Waits for done() by polling; false when the deadline (only against hangs) passed first.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the game's callbacks received, in order: one list per record type (the callbacks are plain
// functions, so the list is the process's).
template <class Delivered>
class Deliveries {
public:
    static void add(Delivered d) {
        std::lock_guard<std::mutex> lock(mutex());
        list().push_back(std::move(d));
    }
    static std::vector<Delivered> all() {
        std::lock_guard<std::mutex> lock(mutex());
        return list();
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        list().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Delivered>& list() {
        static std::vector<Delivered> l;
        return l;
    }
};

// The game's OnError for a Delivered with a kind and an error: records kind "error".
template <class Delivered>
void deliverError(OrlixPCError error) {
    Delivered d;
    d.kind = "error";
    d.error = error;
    Deliveries<Delivered>::add(std::move(d));
}

// One remote event as the task sent it, and whether a job was waiting in the callback queue then.
struct SentEvent {
    std::string type;
    std::map<std::string, std::string> params;
    bool queueHeldAJob;
};

// Records each remote event; with an inner service, also hands it on (to send it for real).
class EventJournal : public sdk::RemoteLogService {
public:
    explicit EventJournal(std::shared_ptr<sdk::RemoteLogService> inner = nullptr) : inner_(std::move(inner)) {}
    bool SendLog(std::string type, const std::map<std::string, std::string>& params) override {
        const auto queue = sdk::Provider<sdk::CallbackQueue>::get();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({type, params, queue && !queue->empty()});
        }
        return inner_ ? inner_->SendLog(std::move(type), params) : true;
    }
    std::vector<SentEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    const std::shared_ptr<sdk::RemoteLogService> inner_;
    mutable std::mutex mutex_;
    std::vector<SentEvent> events_;
};

template <class Delivered>
class ServiceTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        Deliveries<Delivered>::clear();
        platform = startPlatform();
        journal = std::make_shared<EventJournal>();
        previousRemote = sdk::Provider<sdk::RemoteLogService>::get();
        sdk::Provider<sdk::RemoteLogService>::set(journal);
    }

    // The core around the task with the table as it is now, initialised, with an access token.
    void startCore(std::shared_ptr<sdk::HttpTask> serviceTask,
                   std::shared_ptr<sdk::InternalDisallowedPopup> store = nullptr) {
        core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), table, nullptr,
                                           std::move(store));
        task = std::move(serviceTask);
        core->AddTask(task);
        ASSERT_EQ(core->InitTask(), 0);
        sdk::Provider<sdk::InternalToken>::get()->update([](sdk::InternalToken& t) { t.accessToken = "tok-123"; });
    }

    void TearDown() override {
        if (core) core->UnInit();
        core.reset();
        task.reset();
        if (platform) platform->stop();
        sdk::Provider<sdk::CallbackQueue>::set(nullptr);
        sdk::Provider<sdk::RemoteLogService>::set(previousRemote);
    }

    static std::vector<Delivered> delivered() { return Deliveries<Delivered>::all(); }
    static void clearDelivered() { Deliveries<Delivered>::clear(); }

    // Pumps on this thread (the game's) until count callbacks arrived.
    bool pumpUntil(std::size_t count) {
        return waitUntil([&] {
            core->RunCallback();
            return delivered().size() >= count;
        });
    }

    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<EventJournal> journal;
    std::shared_ptr<sdk::RemoteLogService> previousRemote;
    OrlixPCCallback table{};
    std::shared_ptr<sdk::Core> core;
    std::shared_ptr<sdk::HttpTask> task;
};

}  // namespace orlix::test
