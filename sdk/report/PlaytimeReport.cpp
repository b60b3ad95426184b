#include "sdk/report/PlaytimeReport.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "sdk/clients/GameService.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/log/Log.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"

namespace sdk {
namespace {

// The reports on their way after their session, process-wide. Never destroyed: handler threads may
// still end a report while the process exits.
struct AfterSession {
    std::mutex mutex;
    std::condition_variable none;
    std::size_t inFlight = 0;
};

AfterSession& afterSession() {
    static auto* reports = new AfterSession;
    return *reports;
}

template <class Fn>
void logQuietly(Fn&& fn) noexcept {
    try {
        fn();
    } catch (...) {
    }
}

const char* verdictText(ReportVerdict verdict) noexcept {
    switch (verdict) {
        case ReportVerdict::accepted:
            return "accepted";
        case ReportVerdict::refused:
            return "refused";
        case ReportVerdict::neverSent:
            return "never sent";
        case ReportVerdict::unknown:
            break;
    }
    return "no telling answer";
}

}  // namespace

// Lives as long as the transport holds the report's handler: its end without a call is a report let go
// unanswered (the transport released at exit, or a request dropped uncalled).
class PlaytimeReport::HandlerLife {
  public:
    explicit HandlerLife(std::shared_ptr<PlaytimeReport> report) noexcept : report_(std::move(report)) {}
    ~HandlerLife() { report_->onHandlerGone(); }
    HandlerLife(const HandlerLife&) = delete;
    HandlerLife& operator=(const HandlerLife&) = delete;

  private:
    std::shared_ptr<PlaytimeReport> report_;
};

PlaytimeReport::PlaytimeReport(std::int32_t minutes, std::string transactionId, std::string unsentPath,
                               Sending sending)
    : minutes_(minutes),
      transactionId_(std::move(transactionId)),
      unsentPath_(std::move(unsentPath)),
      sending_(sending) {
    if (sending_ == Sending::last) {
        // Sent after its session's end: in flight from the start, its minutes in its file until accepted.
        fate_ = Fate::kept;
        sessionOver_ = true;
        countInFlight();
    }
}

PlaytimeReport::~PlaytimeReport() {
    // Every holder is gone, a handler among them: a count still held would never be given back.
    finish();
}

void PlaytimeReport::countInFlight() noexcept {
    AfterSession& reports = afterSession();
    std::lock_guard<std::mutex> lock(reports.mutex);
    ++reports.inFlight;
    countedInFlight_ = true;
}

void PlaytimeReport::send(GameService& service, const std::function<std::string()>& host,
                          const std::string& gameId,
                          const std::function<std::string()>& accessToken) noexcept {
    std::shared_ptr<HandlerLife> life;
    try {
        const auto self = shared_from_this();
        life = std::make_shared<HandlerLife>(self);
        // The user record of the session that made the report: a failure after UnInit never touches
        // the next session's record.
        auto user = Provider<InternalUserInfo>::get();
        service.SetPlaytimeAsync(
            host ? host() : std::string(), gameId, minutes_, transactionId_,
            accessToken ? accessToken() : std::string(),
            [self](bool, InternalPlaytime record) {
                // Sent before the report counts as ended: whoever waits for the reports in flight
                // finds its event sent.
                sendRemoteEvent("pcsdk.onplaytime", {{"play_time", std::to_string(record.play_time)}});
                self->onSuccess();
            },
            [self, user = std::move(user)](OrlixPCError error, ReportVerdict verdict) {
                if (!self->onError(error, verdict)) return;
                if (user) user->update([&](InternalUserInfo& u) { u.externalError = error.externalError; });
                sendErrorEvent(error.result, "INTERNAL_SET_PLAYTIME", error.message, error.externalError);
            },
            [self, life](ReportVerdict verdict) { self->onAnswered(verdict); });
    } catch (const std::exception& e) {
        // The host or the token could not be had, the transport refused the URL, or memory ran out:
        // nothing was sent.
        logQuietly([&] { LOG_ERROR << "    report playtime api error occurred : " << e.what(); });
        settle(ReportVerdict::neverSent);
        finish();
    } catch (...) {
        logQuietly([] { LOG_ERROR << "    report playtime api error occurred : unknown exception"; });
        settle(ReportVerdict::neverSent);
        finish();
    }
    // Released here, not before: a handler the transport dropped uncalled inside the call ends the report
    // only now, after a throw above was taken for what it is.
    life.reset();
}

void PlaytimeReport::sessionEnded() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fate_ != Fate::pending) return;
        fate_ = Fate::kept;
        sessionOver_ = true;
        countInFlight();
    }
    decided_.notify_all();
}

PlaytimeReport::Fate PlaytimeReport::awaitFate() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    decided_.wait(lock, [this] { return fate_ != Fate::pending; });
    return fate_;
}

void PlaytimeReport::onSuccess() noexcept {
    settle(ReportVerdict::accepted);
}

bool PlaytimeReport::onError(const OrlixPCError& error, ReportVerdict verdict) noexcept {
    // A session's failures are its own, and so are its last reports'; a report that ran on past its
    // session is only logged.
    const bool announce = settle(verdict) == EndedIn::session || sending_ == Sending::last;
    logQuietly([&] {
        if (announce) {
            LOG_ERROR << "    report playtime api error occurred : " << (error.message ? error.message : "")
                      << "(" << error.externalError << ")";
        } else {
            LOG_INFO << "    [Playtime] report " << transactionId_
                     << " not accepted after its session ended : " << (error.message ? error.message : "")
                     << "(" << error.externalError << ")";
        }
    });
    return announce;
}

void PlaytimeReport::onAnswered(ReportVerdict verdict) noexcept {
    // Decided already when a closure ran; an accepted answer without a record ran none.
    settle(verdict);
    finish();
}

void PlaytimeReport::onHandlerGone() noexcept {
    settle(ReportVerdict::unknown);
    finish();
}

void PlaytimeReport::finish() noexcept {
    bool counted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        counted = std::exchange(countedInFlight_, false);
    }
    if (!counted) return;
    AfterSession& reports = afterSession();
    {
        std::lock_guard<std::mutex> lock(reports.mutex);
        --reports.inFlight;
    }
    reports.none.notify_all();
}

PlaytimeReport::EndedIn PlaytimeReport::settle(ReportVerdict verdict) noexcept {
    bool remove = false;
    bool sessionOver = false;
    Fate fate = Fate::pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessionOver = sessionOver_;
        if (answered_) return sessionOver ? EndedIn::afterSession : EndedIn::session;  // the first end counts
        answered_ = true;
        if (fate_ == Fate::pending) {
            // A report sent again may have reached the service at an earlier sending: no answer to this
            // one says it did not (the order rule in the header).
            const bool mayHaveArrived = sending_ == Sending::again;
            switch (verdict) {
                case ReportVerdict::accepted:
                    fate_ = Fate::accepted;
                    break;
                case ReportVerdict::refused:
                    fate_ = !mayHaveArrived       ? Fate::refused
                            : unsentPath_.empty() ? Fate::unknown
                                                  : Fate::kept;
                    break;
                case ReportVerdict::neverSent:
                    fate_ = mayHaveArrived ? Fate::unknown : Fate::refused;
                    break;
                case ReportVerdict::unknown:
                    fate_ = Fate::unknown;
                    break;
            }
            // A refused report's file goes only once its minutes are in another's (the report task).
            remove = fate_ == Fate::accepted;
        } else {
            // Kept at its session's end: its file goes only when the service took it.
            remove = verdict == ReportVerdict::accepted;
        }
        fate = fate_;
        // Under the lock: whoever learns the report's fate finds its file as the fate says.
        if (remove) removeFile();
    }
    logQuietly([&] {
        LOG_DEBUG << "    [Playtime] report " << transactionId_ << " of " << minutes_ << "min "
                  << verdictText(verdict) << ", "
                  << (remove || unsentPath_.empty() ? "no unsent file" : "kept in " + unsentPath_)
                  << (fate == Fate::refused                ? ", its minutes go to the next report"
                      : fate == Fate::unknown              ? ", to be sent again"
                      : fate == Fate::kept && !sessionOver ? ", kept for the platform's side"
                                                           : "");
    });
    decided_.notify_all();
    return sessionOver ? EndedIn::afterSession : EndedIn::session;
}

void PlaytimeReport::removeFile() noexcept {
    removeUnsentFile(unsentPath_);
}

bool PlaytimeReport::removeUnsentFile(const std::string& path) noexcept {
    if (path.empty()) return true;
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) {
        logQuietly(
            [&] { LOG_ERROR << "    [Playtime] could not remove " << path << " : " << error.message(); });
    }
    return !error;
}

std::size_t PlaytimeReport::inFlightAfterSession() noexcept {
    AfterSession& reports = afterSession();
    std::lock_guard<std::mutex> lock(reports.mutex);
    return reports.inFlight;
}

bool PlaytimeReport::awaitNoneInFlightAfterSession(std::chrono::milliseconds most) noexcept {
    try {
        AfterSession& reports = afterSession();
        std::unique_lock<std::mutex> lock(reports.mutex);
        return reports.none.wait_for(lock, most, [&] { return reports.inFlight == 0; });
    } catch (...) {
        return false;
    }
}

}  // namespace sdk
