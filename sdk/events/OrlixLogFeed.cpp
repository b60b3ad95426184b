#include "sdk/events/OrlixLogFeed.h"

#include <atomic>
#include <iterator>
#include <utility>

#include "sdk/base/Utf8.h"

namespace sdk {
namespace {

// Written only when a field changes (a few times per session); read by every record taken.
std::atomic<std::uint64_t> g_changes{0};

const char* const kFieldNames[] = {
    "client_time", "game_id",   "environment",        "log_source_type", "member_no",      "guid",
    "protocol_type", "device_os", "sdk_version",      "action_info",     "custom_action_info", "country_ip",
    "locale",      "session_id", "ref_session_id",    "uuid",            "service_protocol", "ref_source_type",
    "character_info", "event_tag",
};

bool validIndex(std::int32_t index) { return index >= 0 && index < OrlixLogFeed::LOG_FILED_MAX; }

}  // namespace

OrlixLogFeed::OrlixLogFeed() {
    std::int32_t index = 0;
    auto fields = std::make_shared<Fields>();
    for (const char* name : kFieldNames) {
        fieldNames_.emplace(index++, name);
        fields->emplace(name, web::json::value::null());
    }
    const std::size_t count = fields->size();
    fieldValues_ = std::move(fields);
    if (count != static_cast<size_t>(LOG_FILED_MAX)) {
        throw "LOG_FILED_MAX is different with mapLogData's size.";
    }
}

std::string OrlixLogFeed::fieldName(std::int32_t index) {
    return validIndex(index) ? kFieldNames[index] : std::string();
}

bool OrlixLogFeed::setField(std::int32_t index, const std::string& text) {
    if (!validIndex(index)) return false;
    store(index, web::json::value::string(Util::sanitizeUtf8(text)));
    return true;
}

bool OrlixLogFeed::setField(std::int32_t index, const std::vector<std::pair<std::string, web::json::value>>& members) {
    if (!validIndex(index)) return false;
    std::vector<std::pair<utility::string_t, web::json::value>> fields;
    for (const auto& [name, value] : members) fields.emplace_back(Util::sanitizeUtf8(name), value);
    store(index, web::json::value::object(fields));
    return true;
}

void OrlixLogFeed::store(std::int32_t index, web::json::value value) {
    // Fields change a few times per session; records are taken far more often.
    Snapshot dropped;  // let go of after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<Fields>(*fieldValues_);
    (*next)[fieldNames_.at(index)] = std::move(value);
    earlier_.emplace_back(currentSince_, std::move(fieldValues_));
    if (earlier_.size() > kKeptChanges) {
        dropped = std::move(earlier_.front().second);
        earlier_.pop_front();
    }
    fieldValues_ = std::move(next);
    // Counted under the lock, once the new fields are in place: whoever reads the count and then
    // takes the lock finds every change up to that count.
    currentSince_ = g_changes.fetch_add(1, std::memory_order_acq_rel) + 1;
}

web::json::value OrlixLogFeed::field(std::int32_t index) const {
    if (!validIndex(index)) return web::json::value::null();
    return snapshot()->at(fieldNames_.at(index));
}

OrlixLogFeed::Snapshot OrlixLogFeed::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fieldValues_;
}

std::uint64_t OrlixLogFeed::changeCount() noexcept { return g_changes.load(std::memory_order_acquire); }

OrlixLogFeed::Snapshot OrlixLogFeed::snapshotAsOf(std::uint64_t count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (currentSince_ <= count || earlier_.empty()) return fieldValues_;
    for (auto it = earlier_.rbegin(); it != earlier_.rend(); ++it) {
        if (it->first <= count) return it->second;
    }
    return earlier_.front().second;
}

std::string OrlixLogFeed::makeDocument(std::int32_t index, web::json::value value,
                                       const std::string& time) const {
    return makeDocument(*snapshot(), index, std::move(value), time);
}

std::string OrlixLogFeed::makeDocument(const Fields& taken, std::int32_t index, web::json::value value,
                                       const std::string& time) {
    // The value is moved, never copied, on its way into the document: a custom event's texts are the
    // game's and may be large.
    Fields fields = taken;
    fields[kFieldNames[client_time]] = web::json::value::string(Util::sanitizeUtf8(time));
    if (validIndex(index)) fields[kFieldNames[index]] = std::move(value);

    // The map is ordered by name, so the members go out in ascending order of their names.
    std::vector<std::pair<utility::string_t, web::json::value>> members(
        std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
    std::string document = web::json::value::object(std::move(members), true).serialize();
    // A JSON value handed in from outside may still hold invalid bytes; the log service gets UTF-8.
    if (Util::isValidUtf8(document)) return document;
    return Util::sanitizeUtf8(document);
}

}  // namespace sdk
