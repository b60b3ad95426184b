#pragma once
// In-process authentication and policy services for the renewal tests: every call is recorded and
// answered from a script (success, error, or no closure at all), on the calling thread. A call can be
// held until the test lets it go.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/clients/GlobalDomainService.h"
#include "sdk/clients/AuthService.h"

namespace signin_test {

// Holds the calls that pass it while it is held, and tells the test when one waits there: how a fake
// service holds its answer, and how a test stands for a lock the game holds.
class CallGate {
public:
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    // Waits until a call waits at the gate; the limit only guards against a hang.
    bool awaitHeldCall(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return waiting_ > 0; });
    }
    // A call's passage: waits while the gate is held.
    void pass() { passWithin(std::chrono::hours(24)); }
    // As pass, giving up after limit; false when it gave up.
    bool passWithin(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        const bool passed = changed_.wait_for(lock, limit, [this] { return !holding_; });
        --waiting_;
        return passed;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int waiting_ = 0;
};

struct AuthAnswer {
    enum class Kind { success, error, none };
    Kind kind = Kind::success;
    sdk::InternalAuthToken token;
    OrlixPCError error{};

    static AuthAnswer success(std::string access, std::string refresh, std::int32_t expireIn) {
        AuthAnswer a;
        a.token = {std::move(access), std::move(refresh), expireIn};
        return a;
    }
    static AuthAnswer failure(int functionType, int result, const char* message, int external) {
        AuthAnswer a;
        a.kind = Kind::error;
        a.error = OrlixPCError{functionType, result, message, external};
        return a;
    }
    static AuthAnswer noClosure() {
        AuthAnswer a;
        a.kind = Kind::none;
        return a;
    }
};

struct AuthCall {
    bool guid = false;
    std::string host;
    std::string refreshToken;
    std::string clientId;
    std::string serviceId;
    sdk::InternalKvrInfo policy;
    std::string platformType;
};

// Calls wait inside the service while it is held (CallGate).
class FakeAuth : public sdk::AuthService, public CallGate {
public:
    using sdk::AuthService::RenewGuidToken;
    using sdk::AuthService::RenewToken;

    void script(AuthAnswer answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::vector<AuthCall> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    bool RenewToken(const std::string& host, const std::string& refreshToken, TokenCallback onSuccess,
                    sdk::ErrorClosure onError) override {
        AuthCall call;
        call.host = host;
        call.refreshToken = refreshToken;
        answer(std::move(call), onSuccess, onError);
        return true;
    }
    bool RenewGuidToken(const std::string& host, const std::string& clientId, const std::string& serviceId,
                        const std::string& refreshToken, const sdk::InternalKvrInfo& policy,
                        const std::string& platformType, TokenCallback onSuccess, sdk::ErrorClosure onError) override {
        AuthCall call;
        call.guid = true;
        call.host = host;
        call.clientId = clientId;
        call.serviceId = serviceId;
        call.refreshToken = refreshToken;
        call.policy = policy;
        call.platformType = platformType;
        answer(std::move(call), onSuccess, onError);
        return true;
    }

private:
    void answer(AuthCall call, const TokenCallback& onSuccess, const sdk::ErrorClosure& onError) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(std::move(call));
        }
        pass();
        AuthAnswer a;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (answers_.empty()) {
                const std::string n = std::to_string(calls_.size());
                a = AuthAnswer::success("access-" + n, "refresh-" + n, 3600);
            } else {
                a = answers_.front();
                answers_.pop_front();
            }
        }
        if (a.kind == AuthAnswer::Kind::success) onSuccess(true, a.token);
        if (a.kind == AuthAnswer::Kind::error) onError(a.error);
    }

    mutable std::mutex mutex_;
    std::deque<AuthAnswer> answers_;
    std::vector<AuthCall> calls_;
};

struct PolicyCall {
    std::string host, group, language, nation;
};

// Calls wait inside the service while it is held (CallGate).
class FakePolicy : public sdk::GlobalDomainService, public CallGate {
public:
    enum class Kind { success, error, none };
    using sdk::GlobalDomainService::GetTotal;

    void setAnswer(Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        kind_ = kind;
    }
    std::vector<PolicyCall> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    static sdk::InternalKvrInfo fetched() {
        sdk::InternalKvrInfo info;
        info.isDefault = true;
        info.nation = "KR";
        info.regulation = "GRAC";
        info.timeZone = "Asia/Seoul";
        info.utcOffset = 9;
        info.lang = "ko";
        info.externalError = 0;
        return info;
    }

    bool GetTotal(const std::string& host, const std::string& group, const std::string& language,
                  const std::string& nation, GetTotalCallback onSuccess, sdk::ErrorClosure onError) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({host, group, language, nation});
        }
        pass();
        Kind kind;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kind = kind_;
        }
        if (kind == Kind::success) onSuccess(true, fetched());
        if (kind == Kind::error) {
            onError(OrlixPCError{ORLIX_PC_FUNC_INTERNAL_GET_TOTAL, 602, "GlobalDomain call api http(s) error", 500});
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    Kind kind_ = Kind::success;
    std::vector<PolicyCall> calls_;
};

}  // namespace signin_test
