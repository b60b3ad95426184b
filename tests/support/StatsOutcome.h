/*
 * Each closure copies its callback's arguments into a StatsEvent and passes it to add(), inherited
 * from OutcomeLog, so a test can look at the results after the callback has returned. The tag
 * given to the factory travels with the event and tells apart requests that share one
 * StatsOutcome. The closures capture this as a plain pointer, so the StatsOutcome must outlive
 * every request holding one.
 */
#pragma once
// Closures for a stats client that record what each request received, and a wait for it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sdk/clients/StatsService.h"
#include "support/OutcomeLog.h"

namespace services_test {

// One type serves all three kinds: a closure fills only the fields of its own kind and the rest
// keep their defaults, so check kind before reading. currentValue and flag are set for both stat
// and statValue.
struct StatsEvent {
    enum class Kind { stat, statValue, error };
    StatsEvent(Kind kind, std::string tag) : kind(kind), tag(std::move(tag)) {}
    Kind kind;
    std::string tag;  // which closures received it
    bool flag = false;
    // stat
    std::wstring serviceId;
    std::string statId;
    std::int32_t currentValue = 0;
    std::uint64_t memberNo = 0;
    std::uint64_t updatedAt = 0;
    // stat value
    bool updated = false;
    std::string errorMessage;
    // error
    OrlixPCError error{};
};

class StatsOutcome : public orlix::test::OutcomeLog<StatsEvent> {
public:
    sdk::StatsService::GetStatCallback onStat(std::string tag) {
        return [this, tag](bool flag, sdk::StatResult result) {
            StatsEvent e(StatsEvent::Kind::stat, tag);
            const OrlixPCStat& s = result.get();
            e.flag = flag;
            // A std::wstring can't be built from a null pointer; the marker also keeps null
            // distinct from an empty id.
            e.serviceId = s.statFullId.serviceId ? s.statFullId.serviceId : L"<null>";
            e.statId = s.statFullId.statId ? s.statFullId.statId : "<null>";
            e.currentValue = s.currentValue;
            e.memberNo = s.memberNo;
            e.updatedAt = s.updatedAt;
            add(std::move(e));
        };
    }
    sdk::StatsService::SetStatCallback onStatValue(std::string tag) {
        return [this, tag](bool flag, sdk::StatValueResult result) {
            StatsEvent e(StatsEvent::Kind::statValue, tag);
            e.flag = flag;
            e.currentValue = result.get().currentValue;
            e.updated = result.get().updated;
            e.errorMessage = result.get().errorMessage ? result.get().errorMessage : "<null>";
            add(std::move(e));
        };
    }
    sdk::ErrorClosure onError(std::string tag) {
        return [this, tag](OrlixPCError error) {
            StatsEvent e(StatsEvent::Kind::error, tag);
            e.error = error;
            add(std::move(e));
        };
    }
};

}  // namespace services_test
