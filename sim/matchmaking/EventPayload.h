#pragma once
// Everything one event's records point into. An event holds its payload until it was delivered, so
// every text and array stays valid for the whole callback however the world changes meanwhile.
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/matchmaking/OrlixPCMatchmaking.h"

namespace sim::matchmaking {

using Text = std::u16string;
using Metadata = std::vector<std::pair<Text, Text>>;

class EventPayload {
public:
    const char16_t* text(const Text& value) {
        texts_.push_back(value);
        return texts_.back().c_str();
    }

    const char* narrow(const std::string& value) {
        narrows_.push_back(value);
        return narrows_.back().c_str();
    }

    template <class T>
    const T* keep(std::vector<T> items) {
        auto owned = std::make_shared<std::vector<T>>(std::move(items));
        arrays_.push_back(owned);
        return owned->empty() ? nullptr : owned->data();
    }

    const MetadataPair* pairs(const Metadata& metadata) {
        std::vector<MetadataPair> items;
        items.reserve(metadata.size());
        for (const auto& [key, value] : metadata) items.push_back(MetadataPair{text(key), text(value)});
        return keep(std::move(items));
    }

private:
    // Deques: adding an element never moves the ones already handed out.
    std::deque<Text> texts_;
    std::deque<std::string> narrows_;
    std::vector<std::shared_ptr<void>> arrays_;
};

}  // namespace sim::matchmaking
