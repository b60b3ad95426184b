/*
 * Shared base that joins a token task to its renewal chain. The constructor makes the clients and
 * the add-in list and gives them to the TokenRenewal, to which nearly everything else here
 * forwards. A concrete task captures the session first, fills its token record, then calls
 * startRenewal, which reads that session to pick the kind of chain. Stopping sets the shared flag
 * as well as ending the chain.
 */
#include "sdk/signin/TokenTask.h"

#include <utility>

#include "sdk/log/Log.h"
#include "sdk/clients/GlobalDomainRest.h"
#include "sdk/clients/AuthRest.h"

namespace sdk {

TokenTask::TokenTask() : TokenTask(RenewalSettings{}) {}

// The renewal is built from the three members before it, which works because they are declared
// ahead of it in the class. It shares the add-in list, so a listener added later is seen by a
// running chain too.
TokenTask::TokenTask(RenewalSettings settings)
    : addIns_(std::make_shared<AddInList>()),
      stopFlag_(std::make_shared<std::atomic<bool>>(false)),
      authService_(makeAuthRest()),
      globalDomainService_(makeGlobalDomainRest()),
      renewal_(std::make_unique<TokenRenewal>(std::move(settings), authService_, globalDomainService_, addIns_)) {}

TokenTask::~TokenTask() {
    stopFlag_->store(true);
    stopRenewal();
}

int TokenTask::UnInit() {
    stopRenewal();
    return 0;
}

void TokenTask::addAddInCallback(AddInCallback callback) { addIns_->add(std::move(callback)); }

std::vector<TokenTask::AddInCallback> TokenTask::addInCallbacksSnapshot() const { return addIns_->snapshot(); }

void TokenTask::notifyAddIns(const std::string& accessToken) const noexcept { addIns_->notify(accessToken); }

void TokenTask::setRenewalClock(std::shared_ptr<TimerClock> clock) { renewal_->setClock(std::move(clock)); }

void TokenTask::setRenewalServices(std::shared_ptr<AuthService> auth, std::shared_ptr<GlobalDomainService> policy) {
    // The members are replaced as well, so authService() and globalDomainService() return the same
    // objects the chain uses.
    authService_ = auth;
    globalDomainService_ = policy;
    renewal_->setServices(std::move(auth), std::move(policy));
}

void TokenTask::setRenewalSession(RenewalSession session) { renewal_->setSession(std::move(session)); }

std::int32_t TokenTask::retryCount() const noexcept { return renewal_->retryCount(); }

bool TokenTask::renewalRunning() const { return renewal_->running(); }

bool TokenTask::renewalStopped() const noexcept { return renewal_->stopped(); }

void TokenTask::captureRenewalSession() { renewal_->setSession(RenewalSession::fromCurrentCore()); }

RenewalSession TokenTask::renewalSession() const { return renewal_->session(); }

bool TokenTask::startRenewal() {
    const RenewalSession session = renewal_->session();
    if (!session.token) {
        LOG_DEBUG << "    no token record: renewal not started";
        return false;
    }
    // Token and code are taken in one read, so a token cannot be paired with the code of another
    // write.
    const auto [accessToken, errorCode] = session.token->read([](const InternalToken& t) {
        return std::pair<std::string, std::int32_t>(t.accessToken, t.errorCode);
    });
    if (errorCode != 0) return false;
    // A missing user record counts like an empty guid: both lead to the plain chain.
    const bool hasGuid =
        session.userInfo && !session.userInfo->read([](const InternalUserInfo& u) { return u.guid.empty(); });
    return hasGuid ? _RenewGuidToken(accessToken, 0) : _RenewToken(accessToken, 0);
}

bool TokenTask::_RenewToken(const std::string& accessToken, std::int32_t externalError) {
    return renewal_->renew(RenewalKind::plain, accessToken, externalError);
}

bool TokenTask::_RenewGuidToken(const std::string& accessToken, std::int32_t externalError) {
    return renewal_->renew(RenewalKind::guid, accessToken, externalError);
}

void TokenTask::stopRenewal() noexcept {
    // The flag goes up before the chain is stopped, so a holder of stopFlag() learns of the stop
    // no later than the chain.
    stopFlag_->store(true);
    renewal_->stop();
}

}  // namespace sdk
