/*
 * Compares two byte values by content, skipping the byte walk when both hold the same buffer or
 * none.
 */
#include "Orvane/shared/SharedBytes.hpp"

#include <algorithm>

namespace orvane {

bool SharedBytes::operator==(const SharedBytes& other) const noexcept {
    if (storage_ == other.storage_) {
        return true;
    }
    const auto mine = bytes();
    const auto theirs = other.bytes();
    return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end());
}

} // namespace orvane
