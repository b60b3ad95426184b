#include "sdk/report/PlaytimeReport.h"

#include <filesystem>
#include <map>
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

// A remote event never changes what becomes of a report: nothing it does may escape.
void sendEvent(const std::string& type, const std::map<std::string, std::string>& params) noexcept {
    try {
        if (const auto remote = Provider<RemoteLogService>::get()) remote->SendLog(type, params);
    } catch (...) {
    }
}

template <class Fn>
void logQuietly(Fn&& fn) noexcept {
    try {
        fn();
    } catch (...) {
    }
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

PlaytimeReport::PlaytimeReport(std::int32_t minutes, std::string transactionId, std::string unsentPath, bool last)
    : minutes_(minutes), transactionId_(std::move(transactionId)), unsentPath_(std::move(unsentPath)), last_(last) {
    if (last_) {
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

void PlaytimeReport::send(GameService& service, const std::string& host, const std::string& gameId,
                          const std::string& accessToken) noexcept {
    std::shared_ptr<HandlerLife> life;
    try {
        const auto self = shared_from_this();
        life = std::make_shared<HandlerLife>(self);
        // The user record of the session that made the report: a failure after UnInit never touches
        // the next session's record.
        auto user = Provider<InternalUserInfo>::get();
        service.SetPlaytimeAsync(
            host, gameId, minutes_, transactionId_, accessToken,
            [self](bool, InternalPlaytime record) {
                // Sent before the report counts as ended: whoever waits for the reports in flight
                // finds its event sent.
                sendEvent("pcsdk.onplaytime", {{"play_time", std::to_string(record.play_time)}});
                self->onSuccess();
            },
            [self, user = std::move(user)](OrlixPCError error, ReportReach reach) {
                if (!self->onError(error, reach)) return;
                if (user) user->update([&](InternalUserInfo& u) { u.externalError = error.externalError; });
                sendEvent("pcsdk.onerror", {{"error_type", std::to_string(error.result)},
                                            {"error_func", "INTERNAL_SET_PLAYTIME"},
                                            {"error_msg", error.message ? error.message : ""},
                                            {"error_external", std::to_string(error.externalError)}});
            },
            [self, life] { self->onAnswered(); });
    } catch (const std::exception& e) {
        // A host the transport refuses: nothing was sent.
        logQuietly([&] { LOG_ERROR << "    report playtime api error occurred : " << e.what(); });
        settle(Outcome::refused);
        finish();
    } catch (...) {
        logQuietly([] { LOG_ERROR << "    report playtime api error occurred : unknown exception"; });
        settle(Outcome::refused);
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

void PlaytimeReport::onSuccess() noexcept { settle(Outcome::accepted); }

bool PlaytimeReport::onError(const OrlixPCError& error, ReportReach reach) noexcept {
    // The service's own answer (an HTTP status, an error code) says it did not take the report, and a
    // report of which the transport wrote nothing cannot have reached it. Any other failure of the
    // transport, or an answer that could not be read, says nothing: the service may have taken it.
    const bool mayHaveIt = error.result == ORLIX_PC_RESULT_EXCEPTION && reach != ReportReach::never;
    const Outcome outcome = mayHaveIt ? Outcome::unknown : Outcome::refused;
    // A session's failures are its own, and so is its last report's; a report that ran on past its
    // session is only logged.
    const bool announce = !settle(outcome) || last_;
    logQuietly([&] {
        if (announce) {
            LOG_ERROR << "    report playtime api error occurred : " << (error.message ? error.message : "") << "("
                      << error.externalError << ")";
        } else {
            LOG_INFO << "    [Playtime] report " << transactionId_ << " not accepted after its session ended : "
                     << (error.message ? error.message : "") << "(" << error.externalError << ")";
        }
    });
    return announce;
}

void PlaytimeReport::onAnswered() noexcept {
    // No closure ran: a good answer without a record, which counts as delivered.
    settle(Outcome::accepted);
    finish();
}

void PlaytimeReport::onHandlerGone() noexcept {
    settle(Outcome::unknown);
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

bool PlaytimeReport::settle(Outcome outcome) noexcept {
    bool remove = false;
    bool sessionOver = false;
    Fate fate = Fate::pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessionOver = sessionOver_;
        if (answered_) return sessionOver;  // only the first end counts
        answered_ = true;
        if (fate_ == Fate::pending) {
            switch (outcome) {
                case Outcome::accepted: fate_ = Fate::accepted; break;
                case Outcome::refused: fate_ = Fate::refused; break;
                // No file holds the minutes: the next report takes them rather than losing them.
                case Outcome::unknown: fate_ = unsentPath_.empty() ? Fate::refused : Fate::kept; break;
            }
            remove = fate_ != Fate::kept;
        } else {
            // Kept at its session's end: its file goes only when the service took it.
            remove = outcome == Outcome::accepted;
        }
        fate = fate_;
        // Under the lock: whoever learns the report's fate finds its file as the fate says.
        if (remove) removeFile();
    }
    logQuietly([&] {
        const char* what = outcome == Outcome::accepted ? "accepted" : outcome == Outcome::refused ? "refused" : "no answer";
        LOG_DEBUG << "    [Playtime] report " << transactionId_ << " of " << minutes_ << "min " << what << ", "
                  << (remove || unsentPath_.empty() ? "no unsent file" : "kept in " + unsentPath_)
                  << (fate == Fate::refused && !sessionOver ? ", its minutes go to the next report" : "");
    });
    decided_.notify_all();
    return sessionOver;
}

void PlaytimeReport::removeFile() noexcept {
    if (unsentPath_.empty()) return;
    std::error_code error;
    std::filesystem::remove(unsentPath_, error);
    if (error) {
        logQuietly([&] { LOG_ERROR << "    [Playtime] could not remove " << unsentPath_ << " : " << error.message(); });
    }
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
