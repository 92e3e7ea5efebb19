/*
 * Holds the values in a sorted map behind one mutex; each method locks for its whole body and
 * returns copies, so no caller keeps a reference into the map.
 */
#include "Platform/system/MemoryUserDefaults.hpp"

namespace orvane::platform {

std::optional<DefaultsValue> MemoryUserDefaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void MemoryUserDefaults::setValue(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(key, std::move(value));
}

void MemoryUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

std::vector<std::string> MemoryUserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& [key, value] : values_) {
        // The map's order makes the list sorted by key, whatever the order of insertion.
        out.push_back(key);
    }
    return out;
}

} // namespace orvane::platform
