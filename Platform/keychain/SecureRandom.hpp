#pragma once

#include <cstdint>

namespace orvane::platform {

// A 64-bit value from the system's secure random source. Throws CryptoError
// (randomSourceFailed) when the source cannot deliver.
std::uint64_t secureRandomUInt64();

} // namespace orvane::platform
