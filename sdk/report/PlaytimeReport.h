#pragma once
// One play-time report, from the moment its minutes were counted until what became of them is known.
// Its minutes are in an unsent file (which carries its transaction id) before it leaves, and it ends in
// exactly one of three ways, decided once under the report's own lock by whichever comes first, its
// answer or the end of its session:
//   accepted  the service took it: its file goes.
//   refused   while its session runs, the service answered that it did not take it, or it was never
//             sent (the transport refused it, or wrote none of it to any connection: the host's lookup
//             failed, the connection was refused or never made, the TLS handshake failed, it ended
//             while it waited): its file goes, and its minutes go back to the session's next report.
//   kept      its minutes stay in its file: its session ended before its answer, or what became of it
//             cannot be known (the transport failed after the request may have left, perhaps after
//             the service took it; no answer came). A report never sent is kept too once its session
//             has ended: nothing else carries its minutes then.
//             A report kept at the end of its session runs on to its answer or its deadline, counted
//             among the reports in flight after their session (the exit grants them a grace), and its
//             file goes if the service accepts it then.
// A session's last report is kept from the start. So every minute is with the service once, or in
// exactly one unsent file, or in the next report; a file and a delivery of the same minutes carry the
// same transaction id, so the platform's tools count them once.
//
// Nothing here refers to the report task: the answer may come after the task and its session are gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/clients/GameService.h"

namespace sdk {

class PlaytimeReport : public std::enable_shared_from_this<PlaytimeReport> {
public:
    enum class Fate { pending, accepted, refused, kept };

    // unsentPath: the report's unsent file, empty when none could be written (an outcome that cannot be
    // known then gives the minutes back, since no file holds them). last: the session's last report.
    // Make it with std::make_shared.
    PlaytimeReport(std::int32_t minutes, std::string transactionId, std::string unsentPath, bool last);
    ~PlaytimeReport();
    PlaytimeReport(const PlaytimeReport&) = delete;
    PlaytimeReport& operator=(const PlaytimeReport&) = delete;

    // Hands the report to the service, without waiting for its answer. A report the transport refuses
    // to take (it throws) was never sent. Never throws.
    void send(GameService& service, const std::string& host, const std::string& gameId,
              const std::string& accessToken) noexcept;

    // Its session has ended: a pending report is kept, and counted in flight until its answer, its
    // deadline or the transport's release. Wakes awaitFate. Never blocks.
    void sessionEnded() noexcept;

    // Waits until the report's fate is decided and answers it. Returns at once after sessionEnded.
    Fate awaitFate() noexcept;

    std::int32_t minutes() const noexcept { return minutes_; }
    const std::string& transactionId() const noexcept { return transactionId_; }

    // The reports of the process still on their way after their session ended.
    static std::size_t inFlightAfterSession() noexcept;
    // Waits at most `most` until none is; answers whether none is. Returns at once when none is.
    static bool awaitNoneInFlightAfterSession(std::chrono::milliseconds most) noexcept;

private:
    enum class Outcome { accepted, refused, unknown };
    class HandlerLife;

    void onSuccess() noexcept;
    // Answers whether the failure is announced (the user record, "pcsdk.onerror").
    bool onError(const OrlixPCError& error, ReportReach reach) noexcept;
    // Called once the answer was handled (neither closure ran: a good answer without a record).
    void onAnswered() noexcept;
    // The handler went without being called: the transport let the report go unanswered.
    void onHandlerGone() noexcept;
    // Decides the report's fate by its first end (later ones change nothing) and answers whether its
    // session had ended first.
    bool settle(Outcome outcome) noexcept;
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
    const bool last_;

    mutable std::mutex mutex_;
    std::condition_variable decided_;
    Fate fate_ = Fate::pending;
    bool answered_ = false;       // the report's end is known (answer, failure or release)
    bool sessionOver_ = false;    // its session ended while it was pending (or it is the last report)
    bool countedInFlight_ = false;
};

}  // namespace sdk
