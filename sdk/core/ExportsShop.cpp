// The shop and billing exports and OrlixPC_IAPInit, which stores the shop key they need and proves it
// with one synchronous products request. They run in the shared export frame (ExportFrame.h); the
// start of a purchase checks its order only after the state and the shop key, and the purchase check
// answers a record instead of a code, so those two spell the frame out.
#include <cstdint>
#include <memory>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/core/CoreHolder.h"
#include "sdk/core/ExportFrame.h"
#include "sdk/core/ICore.h"
#include "sdk/core/OrlixException.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/base/MaskKey.h"

using sdk::ICore;
namespace ex = sdk::exports;

namespace {

constexpr const char* kNoShopKey = "shopKey not set to use billing API";

// The categories and inventory exports answer 552 without a line.
const ex::ServiceExport kFetchShopCategoriesExport{
    "OrlixPC_FetchShopCategories", "pcsdk.fetchshopcategories.", nullptr, nullptr, nullptr, true, nullptr};
const ex::ServiceExport kFetchProductsExport{
    "OrlixPC_FetchProducts", "pcsdk.fetchproducts.", nullptr, nullptr, nullptr, true, kNoShopKey};
const ex::ServiceExport kStartPurchaseExport{
    "OrlixPC_StartPurchase", "pcsdk.startpurchase.", nullptr, nullptr, nullptr, true, kNoShopKey};
const ex::ServiceExport kConfirmPurchaseExport{
    "OrlixPC_ConfirmPurchase", "pcsdk.confirmpurchase.", nullptr, nullptr, nullptr, true, kNoShopKey};
const ex::ServiceExport kVerifyPurchaseExport{
    "OrlixPC_VerifyPurchase", "pcsdk.verifypurchase.", nullptr, nullptr, nullptr, true, kNoShopKey};
const ex::ServiceExport kFetchInventoryExport{
    "OrlixPC_FetchInventory", "pcsdk.fetchinventory.", nullptr, nullptr, nullptr, true, nullptr};

constexpr const char* kIAPInit = "OrlixPC_IAPInit";
constexpr const char* kIAPInitStem = "pcsdk.iap_init.";

// Entry, "try" event, state and shop key: the common start of the two exports written out here.
// Answers 0 with the core when the call may go on, else the code (already logged).
int openShopCall(const ex::ServiceExport& info, std::shared_ptr<ICore>& core) {
    ex::logEntry(info.name);
    ex::sendEvent(std::string(info.stem) + "try");
    if (!ex::isInitialised()) {
        ex::logError("sdk not initialize");
        return ORLIX_PC_RESULT_NOT_INITIALIZED;
    }
    core = sdk::getCore();
    if (!core->hasShopKey()) {
        if (info.noShopKeyLine) ex::logError(info.noShopKeyLine);
        return ORLIX_PC_RESULT_NO_SHOP_KEY;
    }
    return 0;
}

void sendOutcome(const ex::ServiceExport& info, int result) {
    ex::sendEvent(std::string(info.stem) + (result == 0 ? "success" : "fail"));
}

std::int32_t storedProductError(const std::shared_ptr<ICore>& core) {
    const auto record = core->getError();
    return record ? record->read([](const sdk::InternalError& e) { return e.externalError; }) : 0;
}

}  // namespace

extern "C" {

ORLIX_PC_API OrlixPCResult OrlixPC_FetchShopCategories(void) {
    return ex::serviceExport(kFetchShopCategoriesExport, ex::noCheck,
                             [](ICore& core) { return core.FetchShopCategories(); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_FetchProducts(const char* categoryId, bool isRefresh) {
    return ex::serviceExport(kFetchProductsExport, ex::noCheck, [&](ICore& core) {
        return core.FetchProducts(ex::copyText(categoryId), isRefresh, false);
    });
}

ORLIX_PC_API OrlixPCResult OrlixPC_StartPurchase(OrlixPCOrderProduct* products, int size) {
    if (ex::inForkedChild()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    const ex::ServiceExport& info = kStartPurchaseExport;
    return ex::guarded<OrlixPCResult>(
        ORLIX_PC_RESULT_EXCEPTION,
        [&]() -> OrlixPCResult {
            std::shared_ptr<ICore> core;
            if (const int refused = openShopCall(info, core); refused != 0) return refused;
            if (size < 1) {
                return ex::refuse(ORLIX_PC_RESULT_PURCHASE_INVALID_PRODUCTS,
                                  "OrlixPC_StartPurchase products size invalid");
            }
            if (products == nullptr) {
                return ex::refuse(ORLIX_PC_RESULT_PURCHASE_INVALID_PRODUCTS,
                                  "OrlixPC_StartPurchase products array invalid");
            }
            const int result = core->StartPurchase(products, size);
            sendOutcome(info, result);
            return result;
        },
        [&](std::int32_t code) { return ex::detail::onOrlixException(info, code); },
        [&](const std::exception& e) { return ex::detail::onStdException(info, e); },
        [&]() { return ex::detail::onOtherException(info); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_ConfirmPurchase(int64_t transactionMasterNo) {
    return ex::serviceExport(kConfirmPurchaseExport, ex::noCheck,
                             [&](ICore& core) { return core.ConfirmPurchase(transactionMasterNo); });
}

ORLIX_PC_API OrlixPCVerifyPurchaseResult OrlixPC_VerifyPurchase(const char* categoryId, int64_t productId) {
    using Answer = OrlixPCVerifyPurchaseResult;
    if (ex::inForkedChild()) return Answer{ORLIX_PC_RESULT_NOT_INITIALIZED, false};
    const ex::ServiceExport& info = kVerifyPurchaseExport;
    return ex::guarded<Answer>(
        Answer{ORLIX_PC_RESULT_EXCEPTION, false},
        [&]() -> Answer {
            std::shared_ptr<ICore> core;
            if (const int refused = openShopCall(info, core); refused != 0) return Answer{refused, false};
            Answer answer{0, false};
            core->VerifyPurchase(ex::copyText(categoryId), productId, answer);
            sendOutcome(info, answer.result);
            return answer;
        },
        [&](std::int32_t code) { return Answer{ex::detail::onOrlixException(info, code), false}; },
        [&](const std::exception& e) { return Answer{ex::detail::onStdException(info, e), false}; },
        [&]() { return Answer{ex::detail::onOtherException(info), false}; });
}

ORLIX_PC_API OrlixPCResult OrlixPC_FetchInventory(void) {
    return ex::serviceExport(kFetchInventoryExport, ex::noCheck,
                             [](ICore& core) { return core.FetchInventory(); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_IAPInit(const char* shopKey) {
    if (ex::inForkedChild()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    return ex::guarded<OrlixPCResult>(
        ORLIX_PC_RESULT_EXCEPTION,
        [&]() -> OrlixPCResult {
            const std::string key = ex::copyText(shopKey);
            ex::logEntry(kIAPInit);
            ex::sendEvent(std::string(kIAPInitStem) + "try", {{"shopkey", sdk::maskKey(key)}});
            if (!ex::isInitialised()) {
                ex::logError("sdk not initialize");
                return ORLIX_PC_RESULT_NOT_INITIALIZED;
            }
            if (key.empty()) throw sdk::OrlixException(ORLIX_PC_RESULT_NO_SHOP_KEY);
            const std::shared_ptr<ICore> core = sdk::getCore();
            // Kept whatever the probe finds: the game may retry the shop calls later.
            core->setShopKey(key);

            // The probe reports its own outcome only: an error left by an earlier products request
            // must not fail it. Its answer covers every failure, with or without an HTTP status; the
            // stored error then tells the game the service's own code.
            if (const auto record = core->getError()) {
                record->update([](sdk::InternalError& e) { e.externalError = 0; });
            }
            const int probe = core->FetchProducts(std::string(), true, true);
            if (probe != 0) {
                ex::sendEvent("pcsdk.onerror",
                              {{"error_type", std::to_string(ORLIX_PC_RESULT_BILLING_HTTP_ERROR)},
                               {"error_func", kIAPInit},
                               {"error_msg", "Fectchproduct API call failed."},
                               {"error_external", std::to_string(storedProductError(core))}});
                ex::logError("OrlixPC_IAPInit fetch product api error");
                return ORLIX_PC_RESULT_BILLING_HTTP_ERROR;
            }
            ex::sendEvent(std::string(kIAPInitStem) + "success", {{"shopkey", sdk::maskKey(key)}});
            return 0;
        },
        [&](std::int32_t code) {
            ex::sendEvent(std::string(kIAPInitStem) + "fail", ex::orlixExceptionParams(code, kIAPInit));
            ex::logError(std::string(kIAPInit) +
                         " orlix exception occurred. OrlixPCResult : " + std::to_string(code));
            return static_cast<OrlixPCResult>(code);
        },
        [&](const std::exception& e) {
            ex::sendEvent(std::string(kIAPInitStem) + "fail", {{"what", e.what()}});
            ex::logError(e.what());
            return static_cast<OrlixPCResult>(ORLIX_PC_RESULT_EXCEPTION);
        },
        [&]() {
            ex::sendEvent(std::string(kIAPInitStem) + "fail");
            ex::logError(std::string(kIAPInit) + " exception occurred.");
            return static_cast<OrlixPCResult>(ORLIX_PC_RESULT_EXCEPTION);
        });
}

}  // extern "C"
