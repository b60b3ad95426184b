/*
 * Answers every core operation without doing any work, so an export can call through the interface
 * without first asking whether a real core is installed. Operations that return a result code
 * refuse with one shared code, record getters give null, and the rest do nothing or return an
 * empty value. The class holds no data, so these defaults need no lock and no call order.
 */
#include "sdk/core/ICore.h"

namespace sdk {

namespace {
constexpr int kNotInitialized = ORLIX_PC_RESULT_NOT_INITIALIZED;
}

ICore::~ICore() = default;

// An implementation that does not override this is taken for the null object.
bool ICore::IsNull() {
    return true;
}
int ICore::InitTask() {
    return kNotInitialized;
}
// Drops this reference before answering, so a task whose last owner was moved in is destroyed
// inside the call; false means it was not taken.
bool ICore::AddTask(std::shared_ptr<Task> task) {
    task.reset();
    return false;
}
int ICore::UnInit() {
    return kNotInitialized;
}
int ICore::RunCallback() {
    return kNotInitialized;
}

int ICore::GetToken() {
    return kNotInitialized;
}
int ICore::GetUser() {
    return kNotInitialized;
}
void ICore::Reserved8() {}
int ICore::GetStat(const std::string&) {
    return kNotInitialized;
}
int ICore::SetStat(const std::string&, int) {
    return kNotInitialized;
}
int ICore::GetAchievement(const std::string&) {
    return kNotInitialized;
}
int ICore::GetAllAchievement() {
    return kNotInitialized;
}
int ICore::GetRank(const std::string&, std::uint32_t, std::uint32_t, bool) {
    return kNotInitialized;
}
int ICore::GetKvrInfo() {
    return kNotInitialized;
}
int ICore::GetMember() {
    return kNotInitialized;
}
int ICore::GetShutdown() {
    return kNotInitialized;
}
int ICore::SetGameProfile(const std::string&, std::int64_t) {
    return kNotInitialized;
}
int ICore::GetAutoPopup() {
    return kNotInitialized;
}
int ICore::GetManualPopup(const std::string&) {
    return kNotInitialized;
}
int ICore::GetNewsPopup() {
    return kNotInitialized;
}
int ICore::GetCouponPopup() {
    return kNotInitialized;
}
int ICore::GetCommunityPopup() {
    return kNotInitialized;
}
int ICore::SetPopupDisallowed(int, int) {
    return kNotInitialized;
}
int ICore::SetLanguage(const char*) {
    return kNotInitialized;
}
std::wstring ICore::TranslateLanguage(const std::string&) {
    return std::wstring();
}
int ICore::StashCustomEvent(std::string, std::string, std::string, float, CustomEventParams) {
    return kNotInitialized;
}
// The caller's struct is left untouched, so the result must be checked before the hint is read.
int ICore::GetTraceHint(OrlixPCTraceHint&) {
    return kNotInitialized;
}
int ICore::RequestToken() {
    return kNotInitialized;
}
void ICore::BeginReporting() {}
// Zero rather than the refusal code, because this value accompanies a result as extra detail;
// stepErrorJob likewise reports 0 when the core is gone.
int ICore::GetTokenExternalError() {
    return 0;
}
int ICore::GetKvrExternalError() {
    return 0;
}
int ICore::GetMemberExternalError() {
    return 0;
}

// Callers must test for null, as Session::run does before it falls back to an empty record.
Shared<InternalKvrInfo> ICore::getKvrInfo() {
    return nullptr;
}
Shared<InternalUserInfo> ICore::getUserInfo() {
    return nullptr;
}
Shared<InternalToken> ICore::getToken() {
    return nullptr;
}
Shared<InternalGameProfile> ICore::getGameProfile() {
    return nullptr;
}
Shared<InternalLanguage> ICore::getLanguage() {
    return nullptr;
}
std::shared_ptr<InternalLanguageResource> ICore::getLanguageResource() {
    return nullptr;
}
Shared<InternalTrace> ICore::getTrace() {
    return nullptr;
}
std::shared_ptr<InternalPurchaseCache> ICore::getPurchaseCache() {
    return nullptr;
}
Shared<InternalError> ICore::getError() {
    return nullptr;
}
Shared<InternalShutdownInfo> ICore::getShutdownInfo() {
    return nullptr;
}
// With no queue there is nowhere to put a callback; Session::push checks for this and drops the
// job.
CallbackQueue* ICore::getCallbackQueue() {
    return nullptr;
}
void ICore::Reserved44() {}

// The empty braces value-initialise the result, so a plain struct goes back zeroed rather than
// indeterminate. The callback pointer is not read.
OrlixPCAddInResult ICore::registerAddInCallback(OrlixPCAddInCallback*) {
    OrlixPCAddInResult result{};
    return result;
}

bool ICore::hasShopKey() {
    return false;
}
void ICore::setShopKey(const std::string&) {}
int ICore::FetchShopCategories() {
    return kNotInitialized;
}
int ICore::FetchProducts(const std::string&, bool, bool) {
    return kNotInitialized;
}
int ICore::StartPurchase(const OrlixPCOrderProduct*, int) {
    return kNotInitialized;
}
int ICore::ConfirmPurchase(std::int64_t) {
    return kNotInitialized;
}
// No code is returned and the result is not written, so it keeps whatever the caller put there.
void ICore::VerifyPurchase(const std::string&, std::int64_t, OrlixPCVerifyPurchaseResult&) {}
int ICore::FetchInventory() {
    return kNotInitialized;
}
// GlobalInitiator::releaseCore calls this on whatever core it takes out of the holder, so doing
// nothing lets a release without an open session pass quietly.
void ICore::EndAtExit() {}

}  // namespace sdk
