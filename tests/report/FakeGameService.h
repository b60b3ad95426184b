#pragma once
// A game service that answers play-time reports from a script, for the report task's tests: at once
// on the calling thread, or kept pending (held) until the test answers or drops them. It remembers
// every report it was handed and the ones it accepted.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/clients/GameService.h"
#include "tests/support/ReportTestSupport.h"

namespace report_test {

class FakeGameService : public sdk::GameService {
  public:
    // What the service does with a report, and what the client makes of its answer:
    //   ok               taken; accepted with a record
    //   noClosure        taken; accepted, an answer without a record ({"code":0})
    //   valueNull        taken; accepted, {"code":0,"value":null}
    //   httpError        refused by the service: HTTP 403
    //   refusedCode      refused by the service: {"code":7}
    //   noCode           taken, answered 200 without a code: nothing can be told
    //   serverError      not taken, answered 503: nothing can be told
    //   gatewayTimeout   taken, then a gateway answered 504: nothing can be told
    //   timedOut         taken, no answer by the deadline: nothing can be told
    //   transportFailure the transport failed after the report may have left (not taken here)
    //   notSent          the transport wrote none of it (a refused connection): the service cannot have it
    //   throwOnSend      the transport refuses the URL (nothing sent)
    enum class Answer {
        ok,
        noClosure,
        valueNull,
        httpError,
        refusedCode,
        noCode,
        serverError,
        gatewayTimeout,
        timedOut,
        transportFailure,
        notSent,
        throwOnSend
    };
    struct Call {
        std::string host;
        std::string gameId;
        std::int32_t minutes;
        std::string transactionId;
        std::string accessToken;
        std::thread::id thread;
        bool waited;  // SetPlaytime (the caller waited for the answer), not SetPlaytimeAsync
    };
    struct Delivered {
        std::string transactionId;
        std::int32_t minutes;
    };

    bool SetPlaytime(const std::string& host, const std::string& gameId, std::int32_t playTime,
                     const std::string& transactionId, const std::string& accessToken,
                     SetPlaytimeCallback onSuccess, sdk::ErrorClosure onError) override {
        const auto [answer, hold] =
            record({host, gameId, playTime, transactionId, accessToken, std::this_thread::get_id(), true});
        (void)hold;
        answerWith(answer, transactionId, playTime, onSuccess,
                   [&onError](OrlixPCError error, sdk::ReportVerdict) { onError(error); });
        return true;
    }

    // As the transport's Request: answered at once on the calling thread, or kept pending (holdAsync,
    // holdNextCall) until the test answers or drops it.
    void SetPlaytimeAsync(const std::string& host, const std::string& gameId, std::int32_t playTime,
                          const std::string& transactionId, const std::string& accessToken,
                          SetPlaytimeCallback onSuccess, PlaytimeErrorClosure onError,
                          AnsweredClosure onAnswered) override {
        const auto [answer, hold] =
            record({host, gameId, playTime, transactionId, accessToken, std::this_thread::get_id(), false});
        if (answer == Answer::throwOnSend) throw std::invalid_argument("host rejected");
        if (hold || holdAsync_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                pending_.push_back({answer, transactionId, playTime, std::move(onSuccess), std::move(onError),
                                    std::move(onAnswered)});
                held_ = true;
            }
            cv_.notify_all();
            return;
        }
        onAnswered(answerWith(answer, transactionId, playTime, onSuccess, onError));
    }

    void script(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.assign(answers.begin(), answers.end());
    }
    // The next report stays pending.
    // Once the script is spent: each report's first arrival (its transaction id new here) gets first,
    // every later arrival of it later.
    void answerByArrival(Answer first, Answer later) {
        std::lock_guard<std::mutex> lock(mutex_);
        byArrival_ = std::make_pair(first, later);
    }
    void holdNextCall() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdNext_ = true;
    }
    // Every report stays pending from now on.
    void holdAsync() { holdAsync_ = true; }
    bool awaitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return held_; });
    }
    std::size_t pending() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }
    // Every pending report gets its scripted answer, on the calling thread.
    void release() {
        for (;;) {
            Pending p;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (pending_.empty()) return;
                p = std::move(pending_.front());
                pending_.pop_front();
            }
            const Answer scripted = p.answer;
            answer(std::move(p), scripted);
        }
    }
    // The oldest pending report gets this answer, on the calling thread.
    void answerPending(Answer answer) { this->answer(takePending(), answer); }
    // The oldest pending report is dropped unanswered, as by a released transport.
    void dropPending() { takePending(); }

    bool awaitCalls(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return calls_.size() >= n; });
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The reports the service took, in order (a report sent again under its transaction id is there
    // each time it was taken).
    std::vector<Delivered> delivered() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }

  private:
    struct Pending {
        Answer answer = Answer::ok;
        std::string transactionId;
        std::int32_t minutes = 0;
        SetPlaytimeCallback onSuccess;
        PlaytimeErrorClosure onError;
        AnsweredClosure onAnswered;
    };

    std::pair<Answer, bool> record(Call call) {
        Answer answer = Answer::ok;
        bool hold = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool firstArrival = arrived_.insert(call.transactionId).second;
            calls_.push_back(std::move(call));
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
            } else if (byArrival_) {
                answer = firstArrival ? byArrival_->first : byArrival_->second;
            }
            hold = holdNext_;
            holdNext_ = false;
        }
        cv_.notify_all();
        return {answer, hold};
    }

    void answer(Pending p, Answer answer) {
        p.onAnswered(answerWith(answer, p.transactionId, p.minutes, p.onSuccess, p.onError));
    }

    // Runs the closures as the real client would for this answer; answers its verdict.
    sdk::ReportVerdict answerWith(Answer answer, const std::string& transactionId, std::int32_t playTime,
                                  const SetPlaytimeCallback& onSuccess, const PlaytimeErrorClosure& onError) {
        using V = sdk::ReportVerdict;
        const auto fail = [&](int result, const char* message, int external, V verdict) {
            onError(OrlixPCError{ORLIX_PC_FUNC_INTERNAL_SET_PLAYTIME, result, message, external}, verdict);
            return verdict;
        };
        constexpr const char* kHttp = "Game call api http(s) error";
        constexpr const char* kResponse = "Game call api response error";
        constexpr const char* kException = "GameRest exception";
        switch (answer) {
            case Answer::ok: {
                noteDelivered(transactionId, playTime);
                sdk::InternalPlaytime record;
                record.play_time = playTime + 1000;
                onSuccess(true, record);
                return V::accepted;
            }
            case Answer::noClosure:
            case Answer::valueNull:
                noteDelivered(transactionId, playTime);
                return V::accepted;
            case Answer::httpError:
                return fail(10154, kHttp, 403, V::refused);
            case Answer::refusedCode:
                return fail(10155, kResponse, 7, V::refused);
            case Answer::noCode:
                noteDelivered(transactionId, playTime);
                return fail(10155, kResponse, 0, V::unknown);
            case Answer::serverError:
                return fail(10154, kHttp, 503, V::unknown);
            case Answer::gatewayTimeout:
                noteDelivered(transactionId, playTime);
                return fail(10154, kHttp, 504, V::unknown);
            case Answer::timedOut:
                noteDelivered(transactionId, playTime);
                return fail(ORLIX_PC_RESULT_EXCEPTION, kException, 0, V::unknown);
            case Answer::transportFailure:
                return fail(ORLIX_PC_RESULT_EXCEPTION, kException, 0, V::unknown);
            case Answer::notSent:
                return fail(ORLIX_PC_RESULT_EXCEPTION, kException, 0, V::neverSent);
            case Answer::throwOnSend:
                break;
        }
        throw std::runtime_error("host rejected");
    }

    void noteDelivered(const std::string& transactionId, std::int32_t minutes) {
        std::lock_guard<std::mutex> lock(mutex_);
        delivered_.push_back({transactionId, minutes});
    }

    Pending takePending() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.empty()) throw std::logic_error("no pending report");
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        return p;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    std::vector<Delivered> delivered_;
    std::deque<Answer> answers_;
    std::optional<std::pair<Answer, Answer>> byArrival_;
    std::set<std::string> arrived_;
    std::deque<Pending> pending_;
    std::atomic<bool> holdAsync_{false};
    bool holdNext_ = false;
    bool held_ = false;
};

}  // namespace report_test
