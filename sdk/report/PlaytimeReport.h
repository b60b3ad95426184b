#pragma once
// One play-time report, from the moment its minutes were counted until what became of them is known.
// This is where the fates of a report are told (the README and the other headers point here). Its
// minutes are in an unsent file (which carries its transaction id) before it leaves, where one can be
// written, and it ends in exactly one of four ways, decided once under the report's own lock by
// whichever comes first, its answer (ReportVerdict, GameService.h) or the end of its session:
//   accepted  the service took it: its file goes.
//   refused   while its session runs, the first sending of its minutes was refused (a 4xx, a code other
//             than 0) or never sent (nothing of it left: the transport refused it, or wrote none of it
//             to any connection; or something threw before it was handed over): its minutes go to the
//             session's next report, under a new transaction id, written over its file in one step
//             (one of the two holds them at any instant); a file that cannot be replaced keeps them,
//             and they are not carried (the report task does both).
//   unknown   while its session runs, its answer tells nothing of it (a 5xx, an answer that cannot be
//             read, a transport failure after the request may have left, no answer by its deadline,
//             a handler let go unanswered): its file stays, and the report task sends it again
//             unchanged (the same minutes, the same transaction id, the same file, the token current
//             then) at the retry interval until it is settled; no new minutes leave meanwhile.
//   kept      its minutes stay in its file for the platform's side: its session ended first (it runs
//             on to its answer or its deadline, counted among the reports in flight after their
//             session, the exit granting them a grace, and its file goes if the service accepts it
//             then); or it was sent again and refused.
// The order rule: once a sending of a report may have reached the service, no later answer says it did
// not. A report sent again is never refused: a refusal keeps it in its file, or, with no file to keep
// it, leaves it unknown (sent again); a sending of it that never left leaves it unknown. Its minutes
// are never carried into another report.
// A session's last reports (the minutes since the last report, and an unknown report sent once more)
// are kept from the start. The sendings of a report, its file and its delivery all carry its
// transaction id, so the platform counts its minutes once.
//
// Nothing here refers to the report task: the answer may come after the task and its session are gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/clients/GameService.h"

namespace sdk {

class PlaytimeReport : public std::enable_shared_from_this<PlaytimeReport> {
  public:
    enum class Fate { pending, accepted, refused, unknown, kept };
    // periodic: the first sending of its minutes; again: a report whose outcome was unknown, sent
    // again unchanged; last: a report made as its session ends (see above).
    enum class Sending { periodic, again, last };

    // unsentPath: the report's unsent file, empty when none could be written. Make it with
    // std::make_shared.
    PlaytimeReport(std::int32_t minutes, std::string transactionId, std::string unsentPath, Sending sending);
    ~PlaytimeReport();
    PlaytimeReport(const PlaytimeReport&) = delete;
    PlaytimeReport& operator=(const PlaytimeReport&) = delete;

    // Hands the report to the service, without waiting for its answer; host and accessToken are asked
    // for as it leaves. Whatever throws before the service has it (the transport refusing it among
    // them) ends it as never sent. Never throws.
    void send(GameService& service, const std::function<std::string()>& host, const std::string& gameId,
              const std::function<std::string()>& accessToken) noexcept;

    // Its session has ended: a pending report is kept, and counted in flight until its answer, its
    // deadline or the transport's release. Wakes awaitFate. Never blocks.
    void sessionEnded() noexcept;

    // Waits until the report's fate is decided and answers it. Returns at once after sessionEnded.
    Fate awaitFate() noexcept;

    std::int32_t minutes() const noexcept { return minutes_; }
    const std::string& transactionId() const noexcept { return transactionId_; }
    const std::string& unsentPath() const noexcept { return unsentPath_; }

    // The reports of the process still on their way after their session ended.
    static std::size_t inFlightAfterSession() noexcept;
    // Waits at most `most` until none is; answers whether none is. Returns at once when none is.
    static bool awaitNoneInFlightAfterSession(std::chrono::milliseconds most) noexcept;

    // Removes an unsent file (none for an empty path); answers whether it is gone, and logs why not.
    static bool removeUnsentFile(const std::string& path) noexcept;

  private:
    class HandlerLife;
    // When a report's end came: within its session, or after it (the last reports' always).
    enum class EndedIn { session, afterSession };

    void onSuccess() noexcept;
    // Answers whether the failure is announced (the user record, "pcsdk.onerror").
    bool onError(const OrlixPCError& error, ReportVerdict verdict) noexcept;
    // Called once the answer was handled, whichever closure ran.
    void onAnswered(ReportVerdict verdict) noexcept;
    // The handler went without being called: the transport let the report go unanswered.
    void onHandlerGone() noexcept;
    // Decides the report's fate by its first end (later ones change nothing).
    EndedIn settle(ReportVerdict verdict) noexcept;
    // Under mutex_ (or in the constructor).
    void countInFlight() noexcept;
    // The report's handler is done with it (its closures have run, or it went, or it was never made):
    // it no longer counts in flight.
    void finish() noexcept;
    // Under mutex_.
    void removeFile() noexcept;

    const std::int32_t minutes_;
    const std::string transactionId_;
    const std::string unsentPath_;
    const Sending sending_;

    mutable std::mutex mutex_;
    std::condition_variable decided_;
    Fate fate_ = Fate::pending;
    bool answered_ = false;     // the report's end is known (answer, failure or release)
    bool sessionOver_ = false;  // its session ended while it was pending (or it is a last report)
    bool countedInFlight_ = false;
};

}  // namespace sdk
