// Concurrent readers and writers of a record, of a slot and of the shared stores, as the game's
// thread, the initialisation thread, token timers and HTTP workers use them. Run under TSan too:
// a torn record shows up as a mismatch here, a missing lock as a TSan report.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/state/InternalLanguageResource.h"
#include "sdk/state/InternalPurchaseCache.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/state/ServerConfig.h"

namespace {

// Rounds run by each writer. ServerConfigIsCopiedWhole also uses it to pack the writer index and
// the round into one number.
constexpr int kRounds = 2000;

// Runs writers and readers together until every writer is done.
template <class Writer, class Reader>
void runTogether(int writers, int readers, Writer writer, Reader reader) {
    // Set to the full count before any thread starts, so a reader that gets going early cannot see
    // zero and leave. Each writer takes itself off after its last round.
    std::atomic<int> writing{writers};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) writer(w, i);
            --writing;
        });
    }
    for (int r = 0; r < readers; ++r) {
        // The body runs before the condition is tested, so a reader makes at least one pass even
        // if the writers finished before it was scheduled.
        threads.emplace_back([&] {
            do reader();
            while (writing.load() > 0);
        });
    }
    // The threads hold references to locals and parameters of this call, so all of them must be
    // joined before it returns.
    for (std::thread& t : threads) t.join();
}

TEST(RecordConcurrencyTest, ReadersNeverSeeAHalfWrittenToken) {
    sdk::Guarded<sdk::InternalToken> token;
    std::atomic<int> torn{0};
    runTogether(
        2, 3,
        [&](int w, int i) {
            const std::string n = std::to_string(w) + ":" + std::to_string(i);
            // All three fields change inside one update call and derive from the same writer and
            // round, which is what lets a reader detect a mix of two writes.
            token.update([&](sdk::InternalToken& t) {
                t.accessToken = "access-" + n;
                t.refreshToken = "refresh-" + n;
                t.expire = i;
            });
        },
        [&] {
            const sdk::InternalToken t = token.get();
            // Until the first update there is nothing to compare.
            if (t.accessToken.empty()) return;
            // Skips the 7 characters of "access-". From "access-1:42" this leaves "1:42", so the
            // refresh token must be "refresh-1:42" and expire must be 42.
            const std::string n = t.accessToken.substr(7);
            if (t.refreshToken != "refresh-" + n || n.substr(n.find(':') + 1) != std::to_string(t.expire)) ++torn;
        });
    EXPECT_EQ(torn.load(), 0);
}

TEST(RecordConcurrencyTest, SlotReplacedWhileReadersUseTheRecord) {
    using Slot = sdk::Provider<sdk::InternalUserInfo>;
    Slot::set(std::make_shared<sdk::Guarded<sdk::InternalUserInfo>>());
    std::atomic<int> torn{0};
    runTogether(
        2, 3,
        [&](int w, int i) {
            // Rounds 0, 4, 8 and so on swap the record, while the others write through a
            // shared_ptr taken from the slot. That pointer keeps a record alive even if the other
            // writer replaces it meanwhile.
            if (i % 4 == 0) {
                // A new core publishes a fresh record.
                Slot::set(std::make_shared<sdk::Guarded<sdk::InternalUserInfo>>());
            } else if (auto user = Slot::get()) {
                // A member answer writes the fields that belong together.
                user->update([&](sdk::InternalUserInfo& u) {
                    // Rounds stay below 100000, so the two writers never produce the same number:
                    // writer 1 in round 3 gives 100003. Zero is never written, because round 0
                    // takes the replacing branch, so the reader can take memberNo 0 to mean a
                    // fresh record.
                    u.memberNo = w * 100000 + i;
                    u.nickname = std::to_wstring(w * 100000 + i);
                });
            }
        },
        [&] {
            auto user = Slot::get();
            if (!user) return;
            // Both fields are compared inside a single read call; two separate reads could
            // straddle an update and report a false mismatch.
            const bool consistent = user->read([](const sdk::InternalUserInfo& u) {
                return u.memberNo == 0 ? u.nickname.empty() : u.nickname == std::to_wstring(u.memberNo);
            });
            if (!consistent) ++torn;
        });
    EXPECT_EQ(torn.load(), 0);
    // The slot is static and outlives the test, so it is emptied for whatever runs next.
    Slot::set(nullptr);
}

TEST(RecordConcurrencyTest, ServerConfigIsCopiedWhole) {
    std::atomic<int> torn{0};
    runTogether(
        2, 2,
        [&](int w, int i) {
            sdk::ServerConfig c;
            // Unique per writer and round: writer 1 in round 3 gives 2003. The reader gets the
            // round back as 2003 % 2000 = 3, which is odd, so valid must be false.
            const std::string n = std::to_string(w * kRounds + i);
            c.valid = (i % 2) == 0;
            c.api_quarnet = c.auth_quarnet = c.bill_quarnet = c.sapi_quarnet = n;
            c.sdkpage_quarnet = c.apis_tessaro = c.logs_tallyhub = n;
            c.status = std::stoi(n);
            sdk::setGlobalServerConfig(c);
        },
        [&] {
            const sdk::ServerConfig c = sdk::getGlobalServerConfig();
            if (c.api_quarnet.empty()) return;
            const std::string& n = c.api_quarnet;
            const bool same = c.auth_quarnet == n && c.bill_quarnet == n && c.sapi_quarnet == n &&
                              c.sdkpage_quarnet == n && c.apis_tessaro == n && c.logs_tallyhub == n &&
                              std::to_string(c.status) == n && c.valid == ((std::stoi(n) % kRounds) % 2 == 0);
            if (!same) ++torn;
        });
    EXPECT_EQ(torn.load(), 0);
}

TEST(RecordConcurrencyTest, PurchaseCacheAnswersAndConfirmationsAgainstTheGame) {
    sdk::InternalPurchaseCache cache;
    std::atomic<int> bad{0};
    runTogether(
        2, 2,
        [&](int w, int i) {
            sdk::InternalProduct p;
            // Ids repeat every 50 rounds, so the same product is pushed again and again, which
            // puts the one-entry-per-id check below to work.
            p.product_id = i % 50;
            p.category_id = w == 0 ? "A" : "B";
            p.inservice_item_id = "item";
            if (i % 100 == 99) {
                cache.reset({p});  // an answer for all categories
            } else if (i % 10 == 5) {
                // Both writers confirm in category "A", so writer 1 also touches entries that
                // writer 0 pushes.
                const OrlixPCPurchaseProduct record{p.product_id, "A", 1, 2, 3};
                cache.updatePurchased(1, &record);
            } else {
                cache.push(p.category_id, p);
            }
        },
        [&] {
            int count = 0;
            OrlixPCProduct* array = cache.makeProductArray(count, "");
            for (int k = 0; k < count; ++k)
                if (std::string(array[k].inserviceItemId) != "item") ++bad;
            // The array belongs to the caller and is released with the count that makeProductArray
            // filled in.
            sdk::InternalPurchaseCache::freeProductArray(array, count);
            // These answers depend on timing and are ignored; the calls are here to overlap with
            // the writers.
            cache.isPurchased(7);
            cache.isPurchasedInCategory("A", 7);
            // Within one category a product id appears once.
            const std::vector<sdk::InternalProduct> a = cache.getProducts("A");
            // One flag for each possible id, 0 to 49, so indexing by product_id stays in range.
            std::vector<bool> seen(50, false);
            for (const sdk::InternalProduct& p : a) {
                if (seen[p.product_id]) ++bad;
                seen[p.product_id] = true;
            }
        });
    EXPECT_EQ(bad.load(), 0);
}

TEST(RecordConcurrencyTest, PopupStoreAndLanguageResourceUnderConcurrentUse) {
    sdk::InternalDisallowedPopup popups(L"/nonexistent-dir-for-test", [] { return std::int64_t{1000}; });
    sdk::InternalLanguageResource resource;
    resource.loadDefaults();
    runTogether(
        2, 2,
        [&](int w, int i) {
            popups.setEntry(sdk::InternalDisallowedPopup::makeKey(w, i % 20), std::to_string(i));
            resource.update("shutdown_message", std::to_string(i % 20), L"text");
            // Reloads the defaults in rounds 0, 500, 1000 and 1500 while other threads update and
            // translate.
            if (i % 500 == 0) resource.loadDefaults();
        },
        [&] {
            popups.isDisallowed("1-5");
            popups.entries();
            resource.translate("shutdown_message", "5");
            resource.translate("orlix_view_do_not_show_week", "ko");
        });
    // No writer updates this key, so its default text must survive the repeated reloads.
    EXPECT_EQ(resource.translate("orlix_view_do_not_show_today", "en"), L"Don't show again today");
    // Two writers with 20 keys each make 40 entries; later rounds overwrite them instead of adding
    // more.
    EXPECT_EQ(popups.entries().size(), 40u);
}

}  // namespace
