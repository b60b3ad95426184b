#include "sdk/report/ReportTask.h"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "OrlixPCSDK.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/clients/GameService.h"
#include "sdk/env/UtilEnvironment.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/log/Log.h"
#include "sdk/log/LogFailure.h"
#include "sdk/report/PlaytimeReport.h"
#include "sdk/report/UnsentPlaytime.h"
#include "sdk/state/InternalConfig.h"
#include "sdk/state/InternalLanguageResource.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/tasks/EventTimer.h"
#include "sdk/tasks/PeriodicalRetryTimer.h"
#include "sdk/tasks/VariableIntervalTimer.h"

namespace sdk {
namespace {

constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kOverImmersionMs = 3'600'000;
constexpr std::int32_t kOverImmersionMinExposure = 3;
constexpr const char* kOverImmersionKey = "orlix_data_over_immersion_message";

// The millisecond value a repeating timer is given: 64-bit arithmetic, at most the 32-bit maximum.
std::int64_t timerMs(std::int64_t seconds) {
    const std::int64_t ms = secondsToMilliseconds(seconds);
    constexpr std::int64_t cap = std::numeric_limits<std::int32_t>::max();
    return ms > cap ? cap : ms;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

std::int32_t toInt32(std::int64_t value) {
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::wstring replaceFirst(std::wstring text, const std::wstring& placeholder, const std::wstring& value) {
    const auto at = text.find(placeholder);
    if (at != std::wstring::npos) text.replace(at, placeholder.size(), value);
    return text;
}

std::wstring translate(const char* key) {
    const auto language = Provider<InternalLanguage>::get();
    const std::string code = language ? language->get().languageCode : std::string();
    const auto resource = Provider<InternalLanguageResource>::get();
    return resource ? resource->translate(key, code) : Util::fromUtf8(key);
}

std::string languageCode() {
    const auto language = Provider<InternalLanguage>::get();
    return language ? language->get().languageCode : std::string();
}

// Made and started under one process-wide lock, so two reporting sessions never interleave there.
std::mutex& shutdownTimerMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// The report's unsent file; one made while no folder could be written gets it (its own transaction id
// and minutes) as soon as one can be.
std::string fileOf(const PlaytimeReport& report, const std::wstring& label, const std::string& gameId) {
    if (!report.unsentPath().empty()) return report.unsentPath();
    return UnsentPlaytime::save(label, gameId, report.minutes(), report.transactionId());
}

}  // namespace

ReportTask::ReportTask(HostSource apiHost, std::shared_ptr<GameService> gameService,
                       std::shared_ptr<TimerClock> clock)
    : apiHost_(std::move(apiHost)),
      gameService_(std::move(gameService)),
      clock_(clock ? std::move(clock) : makeSteadyTimerClock()) {}

ReportTask::~ReportTask() {
    try {
        std::lock_guard<std::mutex> lock(controlMutex_);
        stopped_ = true;
        stopTimers();
    } catch (...) {
    }
}

int ReportTask::Init() {
    return 0;
}
int ReportTask::RunCallback() {
    return 0;
}

int ReportTask::UnInit() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    stopped_ = true;
    stopTimers();
    return 0;
}

void ReportTask::sessionEnding() noexcept {
    std::shared_ptr<PlaytimeReport> onItsWay;
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        sessionEnded_ = true;
        onItsWay = reportOnItsWay_;
    }
    if (onItsWay) onItsWay->sessionEnded();
}

void ReportTask::stopTimers() {
    // A report waiting for its answer is kept and runs on without the worker, which is joined at once.
    sessionEnding();
    // Every worker is told first and joined afterwards: they end side by side, and the stop waits for
    // about one worker's wake-up rather than four in a row. The play-time worker saves and hands over
    // the last report as it ends.
    if (playtimeTimer_) playtimeTimer_->requestStop();
    if (heartbeatTimer_) heartbeatTimer_->requestStop();
    if (overImmersionTimer_) overImmersionTimer_->requestStop();
    {
        std::lock_guard<std::mutex> lock(shutdownTimerMutex());
        if (shutdownTimer_) shutdownTimer_->requestStop();
    }
    if (playtimeTimer_) playtimeTimer_->stop();
    if (heartbeatTimer_) heartbeatTimer_->stop();
    if (overImmersionTimer_) overImmersionTimer_->stop();
    // Joined above: no over-immersion job runs any more.
    hours_.store(0);
    std::lock_guard<std::mutex> lock(shutdownTimerMutex());
    if (shutdownTimer_) shutdownTimer_->stop();
}

void ReportTask::takeQueue() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Once only: a later core's queue is never this task's.
    if (queueTaken_) return;
    if (auto queue = Provider<CallbackQueue>::get()) {
        queue_ = queue;
        queueTaken_ = true;
    }
}

void ReportTask::queueNotice(QueuedCallback job, const std::function<void()>& announce) {
    takeQueue();
    std::shared_ptr<CallbackQueue> queue;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue = queue_.lock();
    }
    // The event is sent only for a notice the game will be handed: not once the library shut down.
    if (!queue || !queue->pushAnnounced(std::move(job), [&announce]() noexcept {
            try {
                announce();
            } catch (...) {
            }
        })) {
        LOG_DEBUG << "    notice dropped: the library was shut down";
    }
}

void ReportTask::BeginReporting(SignInSource source) {
    startReportingPlaytimeIfNeccessary(source);
    startReportingConcurrentUserIfNeccessary(source);
    startReportingOverImmersion();
    startReportingShutdown();
}

// ---- play time ------------------------------------------------------------------------------------

void ReportTask::startReportingPlaytimeIfNeccessary(SignInSource source) {
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (stopped_ || playtimeTimer_) return;
    std::int64_t interval = 1800;
    std::int64_t retry = 300;
    if (const auto profile = Provider<InternalGameProfile>::get()) {
        profile->read([&](const InternalGameProfile& p) {
            interval = p.playtimeInterval;
            retry = p.playtimeRetryInterval;
        });
    }
    const bool need = source == SignInSource::launcherData && interval >= 1;
    LOG_DEBUG << "    [Playtime] need to report : " << (need ? "true" : "false");
    if (!need) return;
    takeQueue();
    playtimeBegin_.store(clock_->now().count());
    LOG_DEBUG << "    [Playtime] begin : " << playtimeBegin_.load();
    // A retry interval below a second would turn an unreachable service into a busy loop.
    auto timer =
        std::make_shared<PeriodicalRetryTimer>(timerMs(interval), timerMs(retry < 1 ? 1 : retry), clock_);
    timer->setElapsedCallback(
        [this] { return log::runLoggingFailure("[Playtime] job", [this] { return onPlaytimeElapsed(); }); });
    timer->setStopCallback([this] {
        return log::runLoggingFailure("[Playtime] job", [this] {
            savePlaytime();
            return true;
        });
    });
    playtimeTimer_ = timer;
    timer->start();
}

std::int64_t ReportTask::playtimeMinutes(std::int64_t now, const char* endLabel) const {
    const std::int64_t begin = playtimeBegin_.load();
    const std::int64_t elapsed = saturatingSub(now, begin);
    const std::int64_t minutes = elapsed / kNanosPerMinute;
    LOG_DEBUG << "    [Playtime] begin : " << begin << ", " << endLabel << " : " << now
              << ", playtime : " << elapsed / kNanosPerMilli << "ms, " << minutes << "min";
    return minutes;
}

void ReportTask::readConfig(std::string& gameId, std::wstring& environmentLabel) {
    if (const auto config = Provider<InternalConfig>::get()) {
        config->read([&](const InternalConfig& c) {
            gameId = c.gameId;
            environmentLabel = c.environmentLabel;
        });
    }
}

void ReportTask::bookMinutes(const std::wstring& label, const std::string& gameId, const char* endLabel) {
    const std::int64_t minutes = playtimeMinutes(clock_->now().count(), endLabel);
    if (minutes >= 1) {
        // Moved by exactly the minutes booked, so the seconds past the last whole minute go with the next.
        playtimeBegin_.store(saturatingAdd(playtimeBegin_.load(), minutes * kNanosPerMinute));
        next_.minutes = saturatingAdd(next_.minutes, minutes);
        if (next_.transactionId.empty()) next_.transactionId = Util::Environment::createUUID();
    }
    // At every tick, whether a minute was booked or not: a report with no file yet (none could be written
    // when it was made) gets it at the first tick a folder takes one.
    writeNext(label, gameId);
}

void ReportTask::writeNext(const std::wstring& label, const std::string& gameId) {
    if (next_.minutes < 1 || (!next_.path.empty() && next_.fileMinutes == next_.minutes)) return;
    // On the disk before the report leaves, and at every tick while it cannot: whatever becomes of the
    // report, of the session or of the process, the minutes are somewhere. A report's file holds exactly
    // its minutes and is only ever rewritten where it lies, in one step: a file that can no longer be
    // rewritten there (its folder full or refused since, the file unchangeable) keeps the minutes it held
    // under its transaction id, for the platform's side, and those counted since go on under a new one,
    // in the first folder that takes a file. Minutes on the disk never move between folders, so a kill at
    // any instant leaves each transaction id in one file.
    if (!next_.path.empty()) {
        if (UnsentPlaytime::replace(label, gameId, next_.minutes, next_.transactionId, next_.path)) {
            next_.fileMinutes = next_.minutes;
            return;
        }
        LOG_WARN << "    [Playtime] the " << next_.fileMinutes << " minutes of report " << next_.transactionId
                 << " stay in " << next_.path << ", for the platform's side; the "
                 << next_.minutes - next_.fileMinutes << " since go on under a new transaction id";
        next_ = Next{next_.minutes - next_.fileMinutes, Util::Environment::createUUID(), {}, 0};
    }
    next_.path = UnsentPlaytime::save(label, gameId, next_.minutes, next_.transactionId);
    if (!next_.path.empty()) next_.fileMinutes = next_.minutes;
}

void ReportTask::carryRefused(const PlaytimeReport& refused, const std::wstring& label,
                              const std::string& gameId) {
    // The next report carries the refused minutes under a new transaction id, written over the refused
    // file in one step: at any instant one of the two holds them. A refused file that cannot be replaced
    // keeps its minutes, and they are not carried.
    Next carrying{next_.minutes, Util::Environment::createUUID(), refused.unsentPath(), next_.minutes};
    if (carrying.path.empty()) {
        // None could be written: the next tick tries again (writeNext).
        carrying.path = UnsentPlaytime::save(label, gameId, carrying.minutes, carrying.transactionId);
    } else if (!UnsentPlaytime::replace(label, gameId, carrying.minutes, carrying.transactionId,
                                        carrying.path)) {
        LOG_WARN << "    [Playtime] the minutes of report " << refused.transactionId() << " stay in "
                 << refused.unsentPath() << ", for the platform's side";
        next_ = Next();
        return;
    }
    next_ = std::move(carrying);
}

bool ReportTask::onPlaytimeElapsed() {
    std::string gameId;
    std::wstring label;
    readConfig(gameId, label);
    bookMinutes(label, gameId, "elapsed");
    // A report whose outcome is unknown goes again, unchanged, and no new minute leaves before it is
    // settled: the retry interval follows while it is not.
    if (unsettled_ && !settleUnsettled(label, gameId)) return false;
    if (next_.minutes < 1) return true;
    if (!gameService_) {
        LOG_ERROR << "    report playtime api error occurred : game service is missing";
        return false;
    }
    const auto report = std::make_shared<PlaytimeReport>(toInt32(next_.minutes), next_.transactionId,
                                                         next_.path, PlaytimeReport::Sending::periodic);
    const std::optional<PlaytimeReport::Fate> fate = sendAndAwait(report, gameId);
    // The session ended before it left: the session's last report carries these minutes.
    if (!fate) return true;
    // Refused, or never sent: the retry interval follows.
    if (*fate == PlaytimeReport::Fate::refused) {
        carryRefused(*report, label, gameId);
        return false;
    }
    // Accepted, unknown (the report carries them until it is settled) or kept in its file: no later
    // report carries these minutes.
    next_ = Next();
    if (*fate != PlaytimeReport::Fate::unknown) return true;
    unsettled_ = report;
    return false;
}

bool ReportTask::settleUnsettled(const std::wstring& label, const std::string& gameId) {
    const std::string path = fileOf(*unsettled_, label, gameId);
    const auto again = std::make_shared<PlaytimeReport>(unsettled_->minutes(), unsettled_->transactionId(),
                                                        path, PlaytimeReport::Sending::again);
    const std::optional<PlaytimeReport::Fate> fate = sendAndAwait(again, gameId);
    // The session ended before it left: the session's end sends it once more.
    if (!fate) {
        unsettled_ = again;
        return false;
    }
    // Accepted, or kept in its file: settled. Never refused (PlaytimeReport.h): its minutes are never
    // carried into another report.
    if (*fate == PlaytimeReport::Fate::unknown || *fate == PlaytimeReport::Fate::pending) {
        unsettled_ = again;
        return false;
    }
    unsettled_.reset();
    return true;
}

std::optional<PlaytimeReport::Fate> ReportTask::sendAndAwait(const std::shared_ptr<PlaytimeReport>& report,
                                                             const std::string& gameId) {
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        if (sessionEnded_) return std::nullopt;
        reportOnItsWay_ = report;
    }
    report->send(*gameService_, apiHost_, gameId, &currentAccessToken);
    const PlaytimeReport::Fate fate = report->awaitFate();
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        reportOnItsWay_.reset();
    }
    return fate;
}

void ReportTask::sendLast(std::int32_t minutes, const std::string& transactionId, const std::string& path,
                          const std::string& gameId) noexcept {
    try {
        const auto report =
            std::make_shared<PlaytimeReport>(minutes, transactionId, path, PlaytimeReport::Sending::last);
        report->send(*gameService_, apiHost_, gameId, &currentAccessToken);
    } catch (...) {
        // Not made (memory ran out): its minutes stay in its file.
        try {
            LOG_ERROR << "    report playtime api error occurred : the last report " << transactionId
                      << " could not be made";
        } catch (...) {
        }
    }
}

void ReportTask::savePlaytime() {
    std::string gameId;
    std::wstring label;
    readConfig(gameId, label);
    // Once more, unchanged, as a last report: the session's end leaves no report unsettled that
    // could still be settled.
    if (const auto unsettled = std::exchange(unsettled_, nullptr); unsettled && gameService_) {
        sendLast(unsettled->minutes(), unsettled->transactionId(), fileOf(*unsettled, label, gameId), gameId);
    }
    // The file carries the report's transaction id, so a report that was accepted but whose answer
    // never came is known for what it is.
    bookMinutes(label, gameId, "end");
    const Next last = std::exchange(next_, Next());
    if (last.minutes < 1) return;
    if (!gameService_) {
        LOG_ERROR << "    report playtime api error occurred : game service is missing";
        return;
    }
    sendLast(toInt32(last.minutes), last.transactionId, last.path, gameId);
}

std::size_t ReportTask::finalReportsInFlight() noexcept {
    return PlaytimeReport::inFlightAfterSession();
}

bool ReportTask::awaitFinalReports(std::chrono::milliseconds most) noexcept {
    return PlaytimeReport::awaitNoneInFlightAfterSession(most);
}

// ---- heartbeat --------------------------------------------------------------------------------------

void ReportTask::startReportingConcurrentUserIfNeccessary(SignInSource source) {
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (stopped_ || heartbeatTimer_) return;
    std::int64_t interval = 300;
    if (const auto profile = Provider<InternalGameProfile>::get())
        interval = profile->get().heartbeatInterval;
    const bool need = source == SignInSource::launcherData && interval > 0;
    LOG_DEBUG << "    [ConcurrentUser] need to report : " << (need ? "true" : "false");
    if (!need) return;
    auto timer = std::make_shared<EventTimer>(timerMs(interval), clock_);
    timer->setElapsedCallback([this] {
        return log::runLoggingFailure("[ConcurrentUser] job", [this] {
            LOG_DEBUG << "    [ConcurrentUser] elapsed : " << clock_->now().count();
            reportConcurrentUser();
            return true;
        });
    });
    heartbeatTimer_ = timer;
    timer->start();
}

void ReportTask::reportConcurrentUser() {
    sendRemoteEvent("heartbeat", {});
}

// ---- over-immersion ---------------------------------------------------------------------------------

void ReportTask::startReportingOverImmersion() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (stopped_ || overImmersionTimer_) return;
    takeQueue();
    auto timer = std::make_shared<EventTimer>(kOverImmersionMs, clock_);
    timer->setElapsedCallback([this] {
        return log::runLoggingFailure("[OverImmersion] job", [this] {
            LOG_DEBUG << "    [OverImmersion] elapsed : " << clock_->now().count();
            reportOverImmersion();
            return true;
        });
    });
    overImmersionTimer_ = timer;
    timer->start();
}

void ReportTask::reportOverImmersion() {
    if (!publishedCallbacks().OnOverImmersion) return;
    const std::int32_t hours = hours_.fetch_add(1) + 1;
    const std::wstring message =
        replaceFirst(translate(kOverImmersionKey), L"{hours}", Util::fromUtf8(std::to_string(hours)));
    LOG_DEBUG << "    [OverImmersion] message : " << message << ", language : " << languageCode();
    queueNotice(
        [message, hours](OrlixPCCallback callbacks) {
            if (!callbacks.OnOverImmersion) return;
            OrlixPCOverImmersionNotice notice{};
            notice.message = message.c_str();
            notice.elapsedTimeInHours = hours;
            notice.minExposureTimeInSeconds = kOverImmersionMinExposure;
            callbacks.OnOverImmersion(notice);
        },
        [hours] {
            sendRemoteEvent("pcsdk.onoverimmersion", {{"elapsed_hours", std::to_string(hours)}});
        });
}

// ---- shutdown ---------------------------------------------------------------------------------------

std::vector<ReportTask::ShutdownNotice> ReportTask::shutdownSchedule(
    std::int64_t shutdownTimeSec, std::int64_t currentTimeSec,
    const std::vector<std::int32_t>& inadvanceMinutes) {
    const std::int64_t end = secondsToMilliseconds(shutdownTimeSec);
    std::int64_t previous = secondsToMilliseconds(currentTimeSec);
    const std::int64_t remaining = saturatingSub(end, previous) / 1000;
    std::vector<ShutdownNotice> schedule;
    for (const std::int32_t m : inadvanceMinutes) {
        const std::int64_t before = static_cast<std::int64_t>(m) * 60;
        if (remaining <= before) {
            LOG_DEBUG << "    [Shutdown] " << m << " minutes in advance skipped: the time has passed";
            continue;
        }
        if (m < 0) {
            LOG_WARN << "    [Shutdown] " << m << " minutes in advance skipped: after the shutdown";
            continue;
        }
        const std::int64_t noticeTime = saturatingSub(end, before * 1000);
        const std::int64_t delay = saturatingSub(noticeTime, previous);
        if (delay < 0) {
            // Listed after a later notice: it could only come too late, and the notices after it
            // keep their times.
            LOG_WARN << "    [Shutdown] " << m << " minutes in advance skipped: out of order";
            continue;
        }
        schedule.push_back({m, delay});
        // The timer counts each delay from the notice before it, the shutdown notice included.
        previous = noticeTime;
    }
    return schedule;
}

void ReportTask::startReportingShutdown() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (stopped_ || shutdownTimer_) return;
    const auto info = Provider<InternalShutdownInfo>::get();
    if (!info) return;
    const InternalShutdownInfo policy = info->get();
    if (policy.externalError != 0 || !policy.shutdownUser || policy.shutdownTime == 0) return;
    takeQueue();

    std::vector<ShutdownNotice> schedule =
        shutdownSchedule(policy.shutdownTime, policy.currentTime, policy.vecInadvanceMinutes);
    std::vector<std::int64_t> intervals;
    std::string joined;
    for (const auto& notice : schedule) {
        if (!joined.empty()) joined += ", ";
        joined += std::to_string(notice.delayMs);
        intervals.push_back(notice.delayMs);
    }
    LOG_DEBUG << "    [Shutdown] timer intervals count : " << intervals.size() << ", intervals : " << joined;
    if (intervals.empty()) return;

    std::lock_guard<std::mutex> timerLock(shutdownTimerMutex());
    shutdownSchedule_ = std::move(schedule);
    auto timer = std::make_shared<VariableIntervalTimer>(std::move(intervals), clock_);
    VariableIntervalTimer* const raw = timer.get();
    timer->setElapsedCallback([this, raw] {
        return log::runLoggingFailure("[Shutdown] job", [this, raw] {
            LOG_INFO << "    [Shutdown] elapsed : " << clock_->now().count();
            const std::size_t index = raw->index();
            if (index < shutdownSchedule_.size()) reportShutdown(shutdownSchedule_[index].minutes);
            return true;
        });
    });
    shutdownTimer_ = timer;
    timer->start();
}

void ReportTask::reportShutdown(std::int32_t minutes) {
    if (!publishedCallbacks().OnShutdown) return;
    std::int32_t exposure = 0;
    if (const auto info = Provider<InternalShutdownInfo>::get()) exposure = info->get().exposureTimeInSec;
    const std::wstring message =
        replaceFirst(translate(minutes == 0 ? "shutdown_message" : "shutdown_alert_message"), L"{minutes}",
                     Util::fromUtf8(std::to_string(minutes)));
    const std::string eventTime = Util::nowMillisText();
    LOG_DEBUG << "    [Shutdown] , inadvanceTime : " << minutes << ", message : " << message
              << ", exposureTimeInSeconds : " << exposure << ", eventTime : " << eventTime;
    queueNotice(
        [minutes, message, exposure](OrlixPCCallback callbacks) {
            if (!callbacks.OnShutdown) return;
            OrlixPCShutdownNotice notice{};
            notice.inadvanceTime = minutes;
            notice.message = message.c_str();
            notice.exposureTimeInSeconds = exposure;
            callbacks.OnShutdown(notice);
        },
        [&] {
            sendRemoteEvent("pcsdk.onshutdown", {{"inadvanceTime", std::to_string(minutes)},
                                                 {"message", Util::toUtf8(message)},
                                                 {"exposureTimeInSeconds", std::to_string(exposure)},
                                                 {"eventTime", eventTime}});
        });
}

}  // namespace sdk
