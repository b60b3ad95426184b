// The core's shop operations on their own, where the shared library cannot reach them: a core without
// a service task, the products served from the cache, and the buyer number read from the user record.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/core/Core.h"
#include "sdk/state/InternalPurchaseCache.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/services/HttpTask.h"
#include "sdk/tasks/Task.h"
#include "tests/support/LogCapture.h"

namespace {

using orlix::test::LogCapture;
using Sev = sdk::log::Severity;

struct Delivered {
    int count = -1;
    std::vector<std::string> keys;
};
std::vector<Delivered> g_products;

void onProducts(int size, OrlixPCProduct* products) {
    Delivered d;
    d.count = size;
    for (int i = 0; i < size; ++i) {
        d.keys.push_back(std::to_string(products[i].productId) + "@" + products[i].categoryId);
    }
    g_products.push_back(d);
}
void onCategories(int, OrlixPCShopCategory*) {}
void onStart(OrlixPCPurchase) {}
void onConfirm(int, OrlixPCPurchaseProduct*, bool, const char*) {}
void onInventory(int, OrlixPCInventoryItem*) {}

// Remote events stay in the process: nothing is posted anywhere.
class SilentRemoteLog : public sdk::RemoteLogService {
public:
    bool SendLog(std::string, const std::map<std::string, std::string>&) override { return true; }
};

class IdleTask : public sdk::Task {
public:
    int Init() override { return 0; }
    int UnInit() override { return 0; }
    int RunCallback() override { return 0; }
};

sdk::InternalProduct product(std::int64_t id, const std::string& category) {
    sdk::InternalProduct p;
    p.product_id = id;
    p.category_id = category;
    return p;
}

class CoreShopTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_products.clear();
        table.OnFetchShopCategories = onCategories;
        table.OnFetchProducts = onProducts;
        table.OnStartPurchase = onStart;
        table.OnConfirmPurchase = onConfirm;
        table.OnFetchInventory = onInventory;
        core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), table, nullptr);
        previousRemote = sdk::Provider<sdk::RemoteLogService>::get();
        sdk::Provider<sdk::RemoteLogService>::set(std::make_shared<SilentRemoteLog>());
    }
    void TearDown() override {
        core->UnInit();
        sdk::Provider<sdk::RemoteLogService>::set(previousRemote);
    }

    void setUser(const std::string& guid, std::int64_t memberNo) {
        core->getUserInfo()->update([&](sdk::InternalUserInfo& u) {
            u.guid = guid;
            u.memberNo = memberNo;
        });
    }

    OrlixPCCallback table{};
    std::shared_ptr<sdk::Core> core;
    std::shared_ptr<sdk::RemoteLogService> previousRemote;
};

TEST_F(CoreShopTest, TheShopKeyIsHeldByTheConfiguration) {
    EXPECT_FALSE(core->hasShopKey());
    core->setShopKey("key-1");
    EXPECT_TRUE(core->hasShopKey());
    EXPECT_EQ(core->getConfig()->read([](const sdk::InternalConfig& c) { return c.shopKey; }), "key-1");
    core->setShopKey("");
    EXPECT_FALSE(core->hasShopKey());
}

// Without the service task every billing request answers 151 and logs nothing at error level; the
// order is still logged, line by line, before the task is looked up.
TEST_F(CoreShopTest, WithoutTheServiceTaskTheRequestsAnswer151Silently) {
    LogCapture log;
    const OrlixPCOrderProduct order[2] = {{11, 1.5, 2}, {12, 3.0, 1}};
    EXPECT_EQ(core->FetchShopCategories(), ORLIX_PC_RESULT_TASK_MISSING);
    EXPECT_EQ(core->FetchProducts("a", true, false), ORLIX_PC_RESULT_TASK_MISSING);
    EXPECT_EQ(core->FetchProducts("", true, true), ORLIX_PC_RESULT_TASK_MISSING);
    EXPECT_EQ(core->StartPurchase(order, 2), ORLIX_PC_RESULT_TASK_MISSING);
    EXPECT_EQ(core->ConfirmPurchase(1), ORLIX_PC_RESULT_TASK_MISSING);
    EXPECT_EQ(core->FetchInventory(), ORLIX_PC_RESULT_TASK_MISSING);
    EXPECT_TRUE(log.messages(Sev::error).empty()) << log.all();
    EXPECT_TRUE(log.hasContaining(Sev::debug, "[order product size] : 2"));
    EXPECT_TRUE(log.has(Sev::debug, "    <orderProduct> product_id: 11, sale_price: 1.5, quantity: 2"))
        << log.all();
    EXPECT_TRUE(log.has(Sev::debug, "    <orderProduct> product_id: 12, sale_price: 3, quantity: 1"));
}

// From the cache no task is needed; the answer is queued even when there is nothing to give.
TEST_F(CoreShopTest, CachedProductsAreQueuedWithoutARequest) {
    core->AddTask(std::make_shared<IdleTask>());
    core->getPurchaseCache()->reset({product(1, "a"), product(2, "b"), product(3, "a")});
    LogCapture log;
    ASSERT_EQ(core->FetchProducts("a", false, false), 0);
    ASSERT_EQ(core->FetchProducts("", false, false), 0);
    ASSERT_EQ(core->FetchProducts("none", false, false), 0);
    EXPECT_EQ(log.count(Sev::debug, "    FetchProducts callback push queue from cache"), 3);
    core->RunCallback();
    ASSERT_EQ(g_products.size(), 3u);
    EXPECT_EQ(g_products[0].keys, (std::vector<std::string>{"1@a", "3@a"}));
    EXPECT_EQ(g_products[1].count, 3);
    EXPECT_EQ(g_products[2].count, 0);
}

TEST_F(CoreShopTest, VerifyPurchaseLooksOnlyIntoItsCategory) {
    core->getPurchaseCache()->reset({product(1, "a"), product(2, "b")});
    OrlixPCPurchaseProduct bought{};
    bought.productId = 1;
    core->getPurchaseCache()->updatePurchased(1, &bought);
    const struct {
        const char* category;
        std::int64_t id;
        bool purchased;
    } rows[] = {{"", 1, true}, {"a", 1, true}, {"b", 1, false}, {"", 2, false}, {"x", 1, false}};
    for (const auto& row : rows) {
        OrlixPCVerifyPurchaseResult result{-1, !row.purchased};
        core->VerifyPurchase(row.category, row.id, result);
        EXPECT_EQ(result.result, 0);
        EXPECT_EQ(result.isPurchased, row.purchased) << row.category << "/" << row.id;
    }
}

// The buyer: the character when one is set, else the user; a user number that cannot be read, or that
// a signed buyer number cannot carry, stops the request (the export answers 900) instead of buying
// under another number. With a task that holds no billing service a request that gets through answers
// 900 itself, so the test tells "thrown" from "sent".
TEST_F(CoreShopTest, TheBuyerNumberIsReadSafely) {
    core->AddTask(std::make_shared<sdk::HttpTask>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr));
    const OrlixPCOrderProduct order[1] = {{1, 1.0, 1}};
    const auto everyRequest = [&] {
        return std::vector<std::function<int()>>{
            [&] { return core->FetchProducts("a", true, false); }, [&] { return core->StartPurchase(order, 1); },
            [&] { return core->ConfirmPurchase(1); }, [&] { return core->FetchInventory(); }};
    };

    setUser("12x", 5);
    for (const auto& request : everyRequest()) EXPECT_THROW(request(), std::invalid_argument);
    setUser("9223372036854775808", 5);  // fits the user number, not the buyer number
    for (const auto& request : everyRequest()) EXPECT_THROW(request(), std::out_of_range);
    setUser("18446744073709551616", 5);
    for (const auto& request : everyRequest()) EXPECT_THROW(request(), std::out_of_range);

    setUser("9223372036854775807", 5);
    for (const auto& request : everyRequest()) EXPECT_EQ(request(), ORLIX_PC_RESULT_EXCEPTION);
    setUser("", 5);
    for (const auto& request : everyRequest()) EXPECT_EQ(request(), ORLIX_PC_RESULT_EXCEPTION);
    // A character: the user number is not needed, so a bad guid does not matter.
    setUser("12x", 5);
    ASSERT_EQ(core->SetGameProfile("w1", 7), 0);
    for (const auto& request : everyRequest()) EXPECT_EQ(request(), ORLIX_PC_RESULT_EXCEPTION);
    // Categories never name a buyer.
    EXPECT_EQ(core->FetchShopCategories(), ORLIX_PC_RESULT_EXCEPTION);
}

}  // namespace
