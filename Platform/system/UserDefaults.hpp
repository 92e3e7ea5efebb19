#pragma once

// The user defaults: small settings and one-time flags under text keys. Components take a
// `UserDefaults&`; the application passes a JsonFileUserDefaults, tests a MemoryUserDefaults.
//
// Reading follows the platform's defaults style: a key that is absent, or that holds a value
// of another type, reads as false, 0, 0.0 or absent. No conversion is made between types (an
// integer 1 does not read as true; a number does not read as a text).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::platform {

using DefaultsDate = std::chrono::system_clock::time_point;
using DefaultsValue = std::variant<bool, std::int64_t, double, std::string, DefaultsDate>;

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // The stored value; absent when the key is missing or holds nothing of the five types.
    virtual std::optional<DefaultsValue> value(const std::string& key) const = 0;
    virtual void setValue(const std::string& key, DefaultsValue value) = 0;
    virtual void remove(const std::string& key) = 0;
    // Every key present now, sorted (also keys whose values are of no known type).
    virtual std::vector<std::string> keys() const = 0;
    // Writes every value through to storage now; false when that failed (the values stay in
    // memory). For callers that must know a value will outlive a crash or a hard exit.
    virtual bool synchronize() { return true; }
    // False when the stored values could not be read (their file was missing or unreadable when
    // opened): an absent key may then have been lost rather than never set. Keys set since read
    // back as set either way.
    virtual bool storedValuesKnown() const { return true; }

    bool contains(const std::string& key) const;
    bool boolean(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;
    double doubleValue(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<DefaultsDate> date(const std::string& key) const;

    void setBool(const std::string& key, bool value) { setValue(key, value); }
    void setInteger(const std::string& key, std::int64_t value) { setValue(key, value); }
    void setDouble(const std::string& key, double value) { setValue(key, value); }
    void setString(const std::string& key, std::string value) { setValue(key, std::move(value)); }
    void setDate(const std::string& key, DefaultsDate value) { setValue(key, value); }
};

} // namespace orvane::platform
