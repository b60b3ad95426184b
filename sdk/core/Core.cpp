#include "sdk/core/Core.h"

#include <exception>
#include <utility>

#include "sdk/log/Log.h"
#include "sdk/log/LogFailure.h"
#include "sdk/http/Restful.h"
#include "sdk/report/ReportTask.h"
#include "sdk/env/UtilEnvironment.h"
#include "sdk/env/UtilRegistry.h"

namespace sdk {

namespace {
const std::shared_ptr<const Core::TaskList>& emptyTaskList() {
    static const auto* empty = new std::shared_ptr<const Core::TaskList>(std::make_shared<const Core::TaskList>());
    return *empty;
}

// The session's end saves the popup store and the play time each on its own: what one of them throws
// (memory included) is logged and never keeps the other from running, nor leaves a destructor.
using log::runLoggingFailure;
}  // namespace

int Core::refuse(int code, const char* text) {
    LOG_ERROR << "    " << text;
    return code;
}

Core::Core(Shared<InternalConfig> config, const OrlixPCCallback& callbacks,
           std::shared_ptr<ServerConfigService> serverConfigService,
           std::shared_ptr<InternalDisallowedPopup> disallowedPopupStore)
    : tasks(emptyTaskList()),
      callbacks(callbacks),
      config(std::move(config)),
      callbackQueue(std::make_shared<CallbackQueue>()),
      serverConfigService(std::move(serverConfigService)),
      kvrInfo(std::make_shared<Guarded<InternalKvrInfo>>()),
      userInfo(std::make_shared<Guarded<InternalUserInfo>>()),
      shutdownInfo(std::make_shared<Guarded<InternalShutdownInfo>>()),
      gameProfile(std::make_shared<Guarded<InternalGameProfile>>()),
      token(std::make_shared<Guarded<InternalToken>>()),
      // A new language record holds the operating system's language, lower-cased; a new trace a new
      // transaction id.
      language(std::make_shared<Guarded<InternalLanguage>>()),
      trace(std::make_shared<Guarded<InternalTrace>>()),
      languageResource(std::make_shared<InternalLanguageResource>()),
      disallowedPopup(disallowedPopupStore ? std::move(disallowedPopupStore) : InternalDisallowedPopup::shared()),
      purchaseCache(std::make_shared<InternalPurchaseCache>()),
      error(std::make_shared<Guarded<InternalError>>()),
      transportSession_(Restful::beginSession()) {
    disallowedPopup->_load();
    const bool hasShutdownCallback = this->callbacks.OnShutdown != nullptr;
    shutdownInfo->update([&](InternalShutdownInfo& info) { info.needShutdownCheck = hasShutdownCallback; });
    LOG_DEBUG << "    ShutdownCallback - " << (hasShutdownCallback ? "On" : "Off");
}

Core::~Core() {
    runLoggingFailure("closing the callback queue", [this] {
        // A core released while its session was open (the game exited without UnInit): what was queued
        // for the game is discarded now, each closure freeing its record, and late workers find the
        // queue closed, as after UnInit. Otherwise the queue would outlive the core in its slot.
        if (Provider<CallbackQueue>::get() == callbackQueue) Provider<CallbackQueue>::set(nullptr);
        callbackQueue->close();
        return true;
    });
    // Tasks first: their destructors stop timers that still use the records below (the report task's
    // saves the play time).
    runLoggingFailure("releasing the tasks", [this] {
        std::shared_ptr<const TaskList> released;
        {
            std::lock_guard<std::mutex> lock(tasksMutex_);
            released = std::exchange(tasks, emptyTaskList());
        }
        return true;
    });
    // The store is shared with every other core of the process, so this writes the popups hidden in
    // every session so far, whichever core goes last.
    savePopupStore();
    runLoggingFailure("emptying the purchase cache", [this] {
        purchaseCache->reset({});
        return true;
    });
}

void Core::savePopupStore() noexcept {
    if (!runLoggingFailure("saving the disallowed popup store", [this] { return disallowedPopup->flush(); })) {
        try {
            LOG_ERROR << "    disallowed popup store could not be written";
        } catch (...) {
        }
    }
}

void Core::endSession() {
    // Withdraw the queue from the workers first: an answer that arrives from now on finds no queue and
    // is dropped, instead of waiting in a queue nobody pumps any more. (Init and UnInit both run on
    // the game's thread, so no other core's queue can be published in between.)
    if (Provider<CallbackQueue>::get() == callbackQueue) Provider<CallbackQueue>::set(nullptr);
    // Closed before it is emptied: a worker that still holds the queue (a pump running this very call
    // holds it too) finds it closed, so its answer is dropped unrun and announces nothing. Discarded
    // closures free what they carried; none of them is called.
    callbackQueue->close();
    // The session's requests still waiting for their queues go unsent (their failures find the queue
    // closed and announce nothing), before the tasks make their last requests (the final play-time
    // report), which belong to no session. A periodic play-time report on its way is kept first: one
    // dropped unsent keeps its minutes in its file, and the last report carries only those after it.
    runLoggingFailure("ending the play-time reports", [this] {
        if (const auto report = getTask<ReportTask>()) report->sessionEnding();
        return true;
    });
    Restful::endSession(transportSession_.exchange(0));
    // Written now as well as when the core goes: a pump or a thread of this session may keep the core
    // alive past the session's end, and the process may end before it lets go.
    savePopupStore();
}

void Core::EndAtExit() {
    endSession();
    // Whatever became of the popup store, the play time is saved and its last report handed over.
    runLoggingFailure("saving the play time", [this] {
        if (const auto report = getTask<ReportTask>()) report->UnInit();
        return true;
    });
}

std::shared_ptr<const Core::TaskList> Core::tasksSnapshot() const {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    return tasks;
}

void Core::publishRecords() {
    Provider<InternalConfig>::set(config);
    onPublished("config");
    publishCallbacks(callbacks);
    onPublished("callbacks");
    Provider<CallbackQueue>::set(callbackQueue);
    onPublished("callbackQueue");
    Provider<InternalKvrInfo>::set(kvrInfo);
    onPublished("kvrInfo");
    Provider<InternalUserInfo>::set(userInfo);
    onPublished("userInfo");
    Provider<InternalGameProfile>::set(gameProfile);
    onPublished("gameProfile");
    Provider<InternalToken>::set(token);
    onPublished("token");
    Provider<InternalLanguage>::set(language);
    onPublished("language");
    Provider<InternalTrace>::set(trace);
    onPublished("trace");
    Provider<InternalLanguageResource>::set(languageResource);
    onPublished("languageResource");
    Provider<InternalDisallowedPopup>::set(disallowedPopup);
    onPublished("disallowedPopup");
    Provider<InternalPurchaseCache>::set(purchaseCache);
    onPublished("purchaseCache");
    Provider<InternalShutdownInfo>::set(shutdownInfo);
    onPublished("shutdownInfo");
    Provider<InternalError>::set(error);
    onPublished("error");
}

int Core::InitTask() {
    languageResource->loadDefaults();
    publishRecords();

    const std::string transactionId = trace->get().transactionId;
    LOG_DEBUG << "    transactionId : " << transactionId;
    const std::wstring environmentLabel =
        config ? config->read([](const InternalConfig& c) { return c.environmentLabel; }) : std::wstring();
    const std::string callerDetail = Util::Registry::readCallerDetail(environmentLabel);
    Restful::setRequestTexts({transactionId, "PCSDK" + Util::Environment::getShortSDKVersion(), callerDetail});
    LOG_DEBUG << "    callerDetail : " << callerDetail;

    // Tasks are called outside the lock: a task's Init may take its time or reach back into the core.
    const auto snapshot = tasksSnapshot();
    for (const auto& task : *snapshot) {
        const int result = task->Init();
        if (result == 0) continue;
        if (result == ORLIX_PC_RESULT_NOT_INITIALIZED) {
            LOG_ERROR << "    Init core error";
        } else if (result == ORLIX_PC_RESULT_LAUNCHER_INIT_FAIL) {
            LOG_ERROR << "    Init vrin task error";
        }
        return result;
    }
    return 0;
}

bool Core::AddTask(std::shared_ptr<Task> task) {
    std::shared_ptr<const TaskList> previous;
    auto next = std::make_shared<TaskList>();
    std::lock_guard<std::mutex> lock(tasksMutex_);
    next->reserve(tasks->size() + 1);
    *next = *tasks;
    next->push_back(std::move(task));
    previous = std::exchange(tasks, std::move(next));
    return true;
}

int Core::UnInit() {
    endSession();

    const auto snapshot = tasksSnapshot();
    if (snapshot->empty()) return 0;

    int result = 0;
    for (const auto& task : *snapshot) {
        // A task that throws answers as a failure; the tasks after it (the report task, whose UnInit
        // saves the play time) still end.
        int answer = ORLIX_PC_RESULT_EXCEPTION;
        runLoggingFailure("un-initialising a task", [&] {
            answer = task->UnInit();
            return true;
        });
        if (answer != 0) {
            LOG_DEBUG << "    tasks UnInit error";
            result = answer;
        }
    }
    std::shared_ptr<const TaskList> released;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        released = std::exchange(tasks, emptyTaskList());
    }
    // The tasks are destroyed here, outside the lock, unless another owner still holds them.
    return result;
}

int Core::RunCallback() {
    // A game callback may un-initialise the library from inside this call: the core, its queue and
    // the tasks being walked stay alive until the call returns.
    const auto self = weak_from_this().lock();
    const auto snapshot = tasksSnapshot();
    if (snapshot->empty()) return ORLIX_PC_RESULT_NO_TASK;

    // Once UnInit has closed the queue (a game callback may call it at any point of this turn),
    // nothing more of this turn runs: no further task turn, no further closure.
    const std::shared_ptr<CallbackQueue> queue = callbackQueue;
    int result = 0;
    for (const auto& task : *snapshot) {
        if (queue->isClosed()) return result;
        result = task->RunCallback();
    }
    if (result != 0) return result;

    const OrlixPCCallback table = callbacks;
    bool metEmptyClosure = false;
    // Bounded: what the game's callbacks queue from here on waits for the next call, so a callback
    // that asks again at once never keeps this call from returning.
    CallbackQueue::Pump pump(*queue);
    while (QueuedCallback* closure = pump.next()) {
        if (!*closure) {
            metEmptyClosure = true;
            continue;
        }
        (*closure)(table);
        // Destroying the closure frees the record it delivered; on an exception the pump's unwinding does.
        *closure = nullptr;
    }
    return metEmptyClosure ? ORLIX_PC_RESULT_EMPTY_CALLBACK_JOB : 0;
}

}  // namespace sdk
