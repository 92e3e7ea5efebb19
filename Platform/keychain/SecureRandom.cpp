/*
 * Draws eight bytes from OpenSSL's random generator and returns them as one integer, or throws.
 */
#include "Platform/keychain/SecureRandom.hpp"

#include "Platform/keychain/CryptoError.hpp"

#include <cstring>
#include <openssl/rand.h>

namespace orvane::platform {

std::uint64_t secureRandomUInt64() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw CryptoError::fromLibrary(CryptoError::Case::randomSourceFailed,
                                       "the secure random source failed");
    }
    std::uint64_t value = 0;
    // Copies in the machine's byte order, which doesn't matter for random bits.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

} // namespace orvane::platform
