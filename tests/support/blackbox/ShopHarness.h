#pragma once
// What the shop's black-box tests share. The library keeps process-wide state, so each scenario runs
// in a child process of its own: the parent test re-runs this executable with a filter naming the
// scenario and reports the child's output when it fails. Inside the child only the public header of
// the library is used; the platform is the simulated one on 127.0.0.1, with made-up billing settings
// shared by the library (through the environment) and the billing routes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrlixPCSDK.h"
#include "support/ScenarioChild.h"
#include "support/ScenarioPlatform.h"
#include "sim/platform/BillingRoutes.h"

namespace shop_test {

using namespace std::chrono_literals;

// Made-up secrets: each distinctive enough to be found in a log file.
inline const std::string kKeyPrefix = "shop-test-prefix-19";  // 19 bytes
inline const std::string kIv = "iv-shop-test-016";            // 16 bytes
inline const std::string kShopKey = "SHOPKEY-7d41c0ffee-secret-0042";
inline const std::string kAccessToken = "launcher-access-SECRET-93c1";
inline const std::string kGameId = "mygame";
inline constexpr std::uint64_t kMemberNo = 1001;

// Runs the disabled test `Suite.DISABLED_Name` of this executable in a child process.
using orlix::test::expectScenarioPasses;

#define SHOP_SCENARIO(Suite, Name) ORLIX_SCENARIO(Suite, Name)

// What the game's shop callbacks received, copied out of the library's memory while it was valid.
struct Product {
    std::int64_t id = 0;
    std::string categoryId;
    std::wstring name;
    bool purchased = false;  // not in the record: filled by tests through OrlixPC_VerifyPurchase
};
struct Delivery {
    std::string call;  // "OnFetchProducts", "OnError", ...
    int count = 0;
    bool nullArray = false;
    std::vector<std::string> ids;  // category ids, purchased product ids, inventory item ids
    std::vector<std::wstring> names;
    std::vector<Product> products;
    std::int64_t txnMstNo = 0;
    std::string text;  // payment URL, shop key of a purchase status
    int progress = 0;
    bool status = false;
    std::vector<std::int64_t> numbers;  // inventory: txn_mst_no, txn_dtl_no, product_id, quantity per item
    OrlixPCError error{};
};

class Recorder {
public:
    static Recorder& instance();
    void add(Delivery d);
    std::vector<Delivery> all() const;
    std::vector<Delivery> of(const std::string& call) const;
    std::size_t count(const std::string& call) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Delivery> deliveries_;
};

// Every callback the shop needs (and OnError, OnInitComplete), recording into the Recorder.
OrlixPCCallback shopCallbacks();

// One remote event as the log service received it.
using orlix::test::RemoteEvent;

// The simulated platform with the routes an initialisation and the shop need, the launcher data and
// billing settings in the environment, and a scratch folder for the log file and the user's folders.
class Platform : public orlix::test::ScenarioPlatform {
public:
    // Sets the process environment first: construct before anything else starts a thread.
    Platform();

    // A secret must be in no log: the scenarios search the log file and whatever it rolled into.
    std::string logFileText() const { return allLogText(); }
    // The billing requests to base() + suffix, in arrival order.
    std::vector<sim::RecordedRequest> billingRequests(const std::string& suffix) const;

    std::shared_ptr<sim::BillingRoutes> shop;
};

// Pumps OrlixPC_RunCallback until done() holds; false when the deadline (only against hangs) passed.
using orlix::test::pumpUntil;
// Pumps until the callback was received count times in all.
bool pumpUntilCount(const std::string& call, std::size_t count);
// Pumps until one more delivery of that call arrived; answers it (an empty Delivery on a hang).
Delivery pumpNext(const std::string& call);

// Init with the platform's configuration and this table, pumped to OnInitComplete; asserts state 3.
void initAndComplete(Platform& platform, const OrlixPCCallback& table);

}  // namespace shop_test
