#pragma once

#include "Platform/system/UserDefaults.hpp"

#include <map>
#include <mutex>

namespace orvane::platform {

// User defaults kept in memory only: the twin for tests. Thread-safe.
class MemoryUserDefaults final : public UserDefaults {
public:
    std::optional<DefaultsValue> value(const std::string& key) const override;
    void setValue(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> keys() const override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue> values_;
};

} // namespace orvane::platform
