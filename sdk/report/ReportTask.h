#pragma once
// The four background jobs of a signed-in session, each on a timer of its own:
// - play time: every play-time interval the minutes played since the last delivered report go to
//   the game service; a failed report is tried again after the retry interval with the minutes
//   grown meanwhile. At stop a report that waits for its answer is given up (its minutes were never
//   counted as delivered) and a last report goes out without being waited for: its minutes are
//   first saved in a file of the Unsent folder, for the platform's own tools to pick up, and the
//   file is removed once the service accepted the report. A last report that fails, is never
//   answered or is cut off by the end of the process leaves its file behind;
// - heartbeat: the remote event "heartbeat" every heartbeat interval;
// - over-immersion: OnOverImmersion after every full hour of play;
// - shutdown: OnShutdown at the in-advance minutes before the shutdown the policy demands.
// Play time and heartbeat apply only to a sign-in from launcher data (environment or command line).
//
// Every callback runs on its timer's thread and lets nothing escape. The callbacks reach this task
// by a plain pointer: UnInit and the destructor stop and join every timer before anything they use
// goes, so no timer thread ever owns (and could be the last to release) the task or the core. Stopping
// waits on no network: the timers' jobs never wait for anything but the report that the stop gives up.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/http/SyncCancel.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/tasks/Task.h"
#include "sdk/tasks/TimerClock.h"

namespace sdk {

class GameService;
class EventTimer;
class PeriodicalRetryTimer;
class VariableIntervalTimer;

// Where the sign-in came from. Only launcher data (environment variables or the command line) brings
// play-time reports and heartbeats; the launcher library's sign-in has neither.
enum class SignInSource { launcherData, launcherLibrary };

class ReportTask : public Task {
public:
    // The API host, asked for at every play-time report (the server configuration's first address).
    using HostSource = std::function<std::string()>;

    // One coming shutdown notice: its minutes in advance and its wait after the notice before it (or
    // after the start of reporting, for the first).
    struct ShutdownNotice {
        std::int32_t minutes;
        std::int64_t delayMs;
        bool operator==(const ShutdownNotice& other) const {
            return minutes == other.minutes && delayMs == other.delayMs;
        }
    };

    // `clock` null: the steady clock. Tests hand a ManualTimerClock so that hours pass at once.
    ReportTask(HostSource apiHost, std::shared_ptr<GameService> gameService,
               std::shared_ptr<TimerClock> clock = nullptr);
    // Stops the timers exactly as UnInit does (a pending play time is saved and reported).
    ~ReportTask() override;

    // Nothing to do: reporting starts with BeginReporting.
    int Init() override;
    // Gives up a play-time report waiting for its answer, stops the play-time timer (the unsent file,
    // then the last report handed over), the heartbeat and over-immersion timers, puts the hours back
    // to 0 and stops the shutdown timer; every worker is joined before it returns, at once. Later
    // starts do nothing. Answers 0.
    int UnInit() override;
    int RunCallback() override;
    // Gives up a play-time report waiting for its answer (or for its turn to be sent), as UnInit does
    // first: called before the session's waiting requests are dropped, so that the one dropped is
    // given up rather than failed. Never blocks.
    void giveUpReportWait() noexcept;

    // The four starts in their order. Notices go to the queue published when reporting starts (or
    // when the first notice is made, whichever comes first).
    void BeginReporting(SignInSource source);

    void startReportingPlaytimeIfNeccessary(SignInSource source);
    void startReportingConcurrentUserIfNeccessary(SignInSource source);
    void startReportingOverImmersion();
    void startReportingShutdown();

    // One play-time report, synchronous: 0 when delivered (also when the answer ran no closure), else
    // the failure's result code. Made by the play-time timer, it is given up when the task stops: a
    // failure (900) that is neither logged as an error nor sent as an event.
    int reportPlaytime(const std::string& host, const std::string& gameId, std::int32_t minutes,
                       const std::string& transactionId);
    void reportConcurrentUser();
    void reportOverImmersion();
    // One shutdown notice; minutes 0 is the shutdown itself (the "shutdown_message" text).
    void reportShutdown(std::int32_t minutes);
    // The play-time timer's stop callback: the unsent file, then the last report, handed over without
    // waiting for its answer; the file is removed when the service accepts the report.
    void savePlaytime();

    // The last reports of every report task of the process that were handed over and not yet
    // answered (or dropped unanswered by the transport).
    static std::size_t finalReportsInFlight() noexcept;
    // Waits at most `most` until none is in flight; answers whether none is. Returns at once when none
    // is. The process's exit gives them this grace before the transport goes.
    static bool awaitFinalReports(std::chrono::milliseconds most) noexcept;

    // The notices due before a shutdown at shutdownTime (seconds since 1970, as is now) for the
    // in-advance minutes in the policy's order. Minutes at or beyond the time left are skipped; so
    // are negative minutes and minutes out of order (a notice that could only come late), which do
    // not move the point the next delay counts from.
    static std::vector<ShutdownNotice> shutdownSchedule(std::int64_t shutdownTimeSec, std::int64_t currentTimeSec,
                                                        const std::vector<std::int32_t>& inadvanceMinutes);

    // The folder of unsent play-time files: the local application-data folder, "ORLIX" followed by
    // the environment label, "Logs", "Unsent". Empty when no home folder is known.
    static std::string unsentPlaytimeFolder(const std::wstring& environmentLabel);

    // Whole hours counted by the over-immersion job.
    std::int32_t hours() const noexcept { return hours_.load(); }

private:
    bool onPlaytimeElapsed();
    std::int64_t playtimeMinutes(std::int64_t now, const char* endLabel) const;
    // Writes the unsent file of a last report; answers its path, empty when it was not written.
    static std::string saveUnsentPlaytime(const std::wstring& environmentLabel, const std::string& gameId,
                                          std::int64_t minutes, const std::string& transactionId);
    void sendFinalReport(const std::string& gameId, std::int32_t minutes, const std::string& transactionId,
                         const std::string& unsentPath);
    // Queues the notice and sends its event as one step; neither once the queue is closed.
    void queueNotice(QueuedCallback job, const std::function<void()>& announce);
    void stopTimers();

    const HostSource apiHost_;
    const std::shared_ptr<GameService> gameService_;
    const std::shared_ptr<TimerClock> clock_;
    std::atomic<std::int64_t> playtimeBegin_{0};
    // Installed on the play-time timer's thread around its reports: the stop gives up the one waiting.
    const std::shared_ptr<SyncCancel> reportWait_ = std::make_shared<SyncCancel>();
    std::shared_ptr<PeriodicalRetryTimer> playtimeTimer_;
    std::shared_ptr<EventTimer> heartbeatTimer_;
    std::atomic<std::int32_t> hours_{0};
    std::shared_ptr<EventTimer> overImmersionTimer_;
    std::vector<ShutdownNotice> shutdownSchedule_;
    std::shared_ptr<VariableIntervalTimer> shutdownTimer_;

    // Serialises the starts with UnInit and the destructor (they may come from different threads).
    std::mutex controlMutex_;
    bool stopped_ = false;
    // The queue of the core that started reporting (taken by the first start); held weakly, so a
    // notice never keeps a shut-down core's queue alive.
    mutable std::mutex queueMutex_;
    std::weak_ptr<CallbackQueue> queue_;
    bool queueTaken_ = false;
    void takeQueue();
};

}  // namespace sdk
