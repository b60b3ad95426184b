#pragma once
// The twenty fields of a remote event-log record. Most describe the game, the user and the platform
// and change rarely; client_time and action_info (or custom_action_info) are set per record on a copy.
// The fields are kept as an immutable set that each write replaces, so taking them for a record costs
// the caller (often the game's thread) one shared reference, not a copy.
#include <cpprest/json.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sdk {

class OrlixLogFeed {
public:
    // The number of fields (the name is the system's own).
    static constexpr std::int32_t LOG_FILED_MAX = 20;

    // Field indices, in the order of the record's definition.
    enum Field : std::int32_t {
        client_time = 0,
        game_id = 1,
        environment = 2,
        log_source_type = 3,
        member_no = 4,
        guid = 5,
        protocol_type = 6,
        device_os = 7,
        sdk_version = 8,
        action_info = 9,
        custom_action_info = 10,
        country_ip = 11,
        locale = 12,
        session_id = 13,
        ref_session_id = 14,
        uuid = 15,
        service_protocol = 16,
        ref_source_type = 17,
        character_info = 18,
        event_tag = 19,
    };

    // Every field null. Throws the C string "LOG_FILED_MAX is different with mapLogData's size." if
    // the field table and LOG_FILED_MAX ever disagree.
    OrlixLogFeed();

    // Stores text (UTF-8; invalid bytes are replaced) as a JSON string. False, nothing changed, for
    // an index outside 0 to 19.
    bool setField(std::int32_t index, const std::string& text);
    // Stores a JSON object made of the members. False for an index outside 0 to 19.
    bool setField(std::int32_t index, const std::vector<std::pair<std::string, web::json::value>>& members);

    // The record as posted: the fields with client_time set to time and the field index set to value
    // (9 for remote events, 10 for custom events), as one compact JSON object with its members in
    // ascending order of their names, valid UTF-8. The feed itself is not changed.
    std::string makeDocument(std::int32_t index, web::json::value value, const std::string& time) const;

    // The fields as they are now, for a document made later (on another thread). Never null.
    using Fields = std::map<std::string, web::json::value>;
    using Snapshot = std::shared_ptr<const Fields>;
    Snapshot snapshot() const;

    // A count of the field changes made so far in the process, by every feed. Reading it costs a
    // caller one shared load and no lock: a record taken on the game's thread notes the count, and
    // the fields are looked up later, on the thread that makes the document (snapshotAsOf).
    static std::uint64_t changeCount() noexcept;
    // The fields as they were when changeCount() answered `count`: exact while fewer than
    // kKeptChanges changes of this feed came after it. Past that, or for a count from before this
    // feed's first change kept, the oldest fields kept. Never null.
    static constexpr std::size_t kKeptChanges = 16;
    Snapshot snapshotAsOf(std::uint64_t count) const;
    // makeDocument over fields taken earlier with snapshot().
    static std::string makeDocument(const Fields& fields, std::int32_t index, web::json::value value,
                                    const std::string& time);

    // A copy of one field's value (null for an unknown index).
    web::json::value field(std::int32_t index) const;
    // The field's name; empty for an unknown index.
    static std::string fieldName(std::int32_t index);

private:
    std::map<std::int32_t, std::string> fieldNames_;
    // Replaces one field's value in a new set of fields.
    void store(std::int32_t index, web::json::value value);

    mutable std::mutex mutex_;
    Snapshot fieldValues_;
    // The change count at which fieldValues_ became current (0: before any change of this feed).
    std::uint64_t currentSince_ = 0;
    // Earlier field sets with the count at which each became current, oldest first.
    std::deque<std::pair<std::uint64_t, Snapshot>> earlier_;
};

}  // namespace sdk
