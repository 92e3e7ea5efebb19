/*
 * Implements the typed readers on top of the virtual value() and keys(), so each store supplies
 * only the raw access. The readers go through typed(), which turns a missing key and a value of
 * another type into the same empty result, and the scalar readers then put their default in its
 * place.
 */
#include "Platform/system/UserDefaults.hpp"

#include <algorithm>

namespace orvane::platform {

namespace {

template <class T> std::optional<T> typed(const UserDefaults& defaults, const std::string& key) {
    auto value = defaults.value(key);
    if (value) {
        if (auto* found = std::get_if<T>(&*value)) {
            return *found;
        }
    }
    return std::nullopt;
}

} // namespace

bool UserDefaults::contains(const std::string& key) const {
    auto all = keys();
    // Binary search relies on keys() being sorted; an override returning another order would make
    // present keys look absent.
    return std::binary_search(all.begin(), all.end(), key);
}

bool UserDefaults::boolean(const std::string& key) const {
    return typed<bool>(*this, key).value_or(false);
}

std::int64_t UserDefaults::integer(const std::string& key) const {
    return typed<std::int64_t>(*this, key).value_or(0);
}

double UserDefaults::doubleValue(const std::string& key) const {
    return typed<double>(*this, key).value_or(0.0);
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    return typed<std::string>(*this, key);
}

std::optional<DefaultsDate> UserDefaults::date(const std::string& key) const {
    return typed<DefaultsDate>(*this, key);
}

} // namespace orvane::platform
