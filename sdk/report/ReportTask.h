#pragma once
// The four background jobs of a signed-in session, each on a timer of its own:
// - play time: every play-time interval the minutes played and not yet reported go to the game
//   service, each report saved first in a file of the Unsent folder (with its transaction id, for the
//   platform's own tools). PlaytimeReport.h says what becomes of a report and of its minutes, after
//   each kind of answer and at the session's end; after a report that is refused, or whose outcome is
//   unknown, the retry interval follows. The session's end never waits for a report on its way;
// - heartbeat: the remote event "heartbeat" every heartbeat interval;
// - over-immersion: OnOverImmersion after every full hour of play;
// - shutdown: OnShutdown at the in-advance minutes before the shutdown the policy demands.
// Play time and heartbeat apply only to a sign-in from launcher data (environment or command line).
//
// Every callback runs on its timer's thread and lets nothing escape. The callbacks reach this task
// by a plain pointer: UnInit and the destructor stop and join every timer before anything they use
// goes, so no timer thread ever owns (and could be the last to release) the task or the core. Stopping
// waits on no network: the play-time job waits for nothing but its report's answer, which the end of
// the session stops waiting for.
//
// Whole minutes only, each counted once: the start of the unreported time moves by exactly the whole
// minutes booked into the next report at each tick, so the seconds left over go with the next booking.
// At each tick of the play-time timer (its interval, or the retry interval) every minute booked is with
// the service or in an unsent file, each transaction id in one file: a kill loses at most the minutes
// since the last tick. Where no folder could take a file, the minutes wait in memory and are written at
// the first tick one can, whether a new minute is booked then or not.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/report/PlaytimeReport.h"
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
    // Ends the session's play-time reports (sessionEnding), stops the play-time timer (the unsent
    // file, then the last report handed over), the heartbeat and over-immersion timers, puts the hours
    // back to 0 and stops the shutdown timer; every worker is joined before it returns, at once. Later
    // starts do nothing. Answers 0.
    int UnInit() override;
    int RunCallback() override;
    // The session ends: a periodic play-time report on its way is kept (it runs on after the session,
    // its minutes in its unsent file until the service accepts it, and the last report carries only
    // the minutes after its start), and none starts any more. UnInit does it first; the core calls it
    // before the session's waiting requests are dropped, so a report dropped unsent is already kept
    // (its file holds its minutes). Never blocks.
    void sessionEnding() noexcept;

    // The four starts in their order. Notices go to the queue published when reporting starts (or
    // when the first notice is made, whichever comes first).
    void BeginReporting(SignInSource source);

    void startReportingPlaytimeIfNeccessary(SignInSource source);
    void startReportingConcurrentUserIfNeccessary(SignInSource source);
    void startReportingOverImmersion();
    void startReportingShutdown();

    void reportConcurrentUser();
    void reportOverImmersion();
    // One shutdown notice; minutes 0 is the shutdown itself (the "shutdown_message" text).
    void reportShutdown(std::int32_t minutes);
    // The play-time timer's stop callback: a report whose outcome is unknown goes once more, then the
    // unsent file and the last report of the minutes since; both are handed over without waiting for
    // their answers, and each one's file is removed when the service accepts it.
    void savePlaytime();

    // The play-time reports of every report task of the process still on their way after their
    // session: the last reports, and the periodic ones that had started when it ended (until answered,
    // past their deadline, or dropped unanswered by the transport).
    static std::size_t finalReportsInFlight() noexcept;
    // Waits at most `most` until none is in flight; answers whether none is. Returns at once when none
    // is. The process's exit gives them this grace before the transport goes.
    static bool awaitFinalReports(std::chrono::milliseconds most) noexcept;

    // The notices due before a shutdown at shutdownTime (seconds since 1970, as is now) for the
    // in-advance minutes in the policy's order. Minutes at or beyond the time left are skipped; so
    // are negative minutes and minutes out of order (a notice that could only come late), which do
    // not move the point the next delay counts from.
    static std::vector<ShutdownNotice> shutdownSchedule(std::int64_t shutdownTimeSec,
                                                        std::int64_t currentTimeSec,
                                                        const std::vector<std::int32_t>& inadvanceMinutes);

    // Whole hours counted by the over-immersion job.
    std::int32_t hours() const noexcept { return hours_.load(); }

  private:
    // The minutes counted and not yet sent: carried from a refused report and counted since, with the
    // transaction id they will leave under and their unsent file (empty when none could be written).
    struct Next {
        std::int64_t minutes = 0;
        std::string transactionId;
        std::string path;
        std::int64_t fileMinutes = 0;  // the minutes the file at path holds
    };

    bool onPlaytimeElapsed();
    // Adds the whole minutes played since the last booking to the next report, then writes it
    // (writeNext): at every tick, a minute booked or not.
    void bookMinutes(const std::wstring& label, const std::string& gameId, const char* endLabel);
    // Writes the next report to its file when the file does not hold its minutes yet (none written, or
    // fewer minutes): the same transaction id, the file replaced where it lies. A file that can no longer
    // be replaced there keeps its minutes under its transaction id, and those counted since go on under a
    // new one, in the first folder that takes a file; minutes on the disk never move between folders.
    void writeNext(const std::wstring& label, const std::string& gameId);
    // The first sending of the next report was refused: its minutes go to a new transaction id, written
    // over the refused file, unless that file cannot be replaced (it keeps them).
    void carryRefused(const PlaytimeReport& refused, const std::wstring& label, const std::string& gameId);
    // Sends the unsettled report again, unchanged (given its file first when it has none); answers
    // whether it is settled now (accepted, or kept in its file).
    bool settleUnsettled(const std::wstring& label, const std::string& gameId);
    // Hands a periodic report (or one sent again) to the service as the report on its way and waits
    // for its fate; nothing when the session had ended before it could leave.
    std::optional<PlaytimeReport::Fate> sendAndAwait(const std::shared_ptr<PlaytimeReport>& report,
                                                     const std::string& gameId);
    // Makes a last report and hands it over. Never throws: a report not made keeps its file.
    void sendLast(std::int32_t minutes, const std::string& transactionId, const std::string& path,
                  const std::string& gameId) noexcept;
    std::int64_t playtimeMinutes(std::int64_t now, const char* endLabel) const;
    // The game id and the environment label of the session.
    static void readConfig(std::string& gameId, std::wstring& environmentLabel);
    // Queues the notice and sends its event as one step; neither once the queue is closed.
    void queueNotice(QueuedCallback job, const std::function<void()>& announce);
    void stopTimers();

    const HostSource apiHost_;
    const std::shared_ptr<GameService> gameService_;
    const std::shared_ptr<TimerClock> clock_;
    // The start of the play time no report carries yet (steady-clock nanoseconds). Set before the
    // timer starts, then moved only by the play-time timer's thread.
    std::atomic<std::int64_t> playtimeBegin_{0};
    // The periodic report on its way, and whether the session has ended: one lock, so that a report is
    // either made before the end (and kept by it) or not made at all.
    std::mutex reportMutex_;
    std::shared_ptr<PlaytimeReport> reportOnItsWay_;
    bool sessionEnded_ = false;
    // The report whose outcome is unknown, sent again unchanged until it is settled. Only the play-time
    // timer's thread touches it (its job and its stop callback).
    std::shared_ptr<PlaytimeReport> unsettled_;
    // The next report. Only the play-time timer's thread touches it.
    Next next_;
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
