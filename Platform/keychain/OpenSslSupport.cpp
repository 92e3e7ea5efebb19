/*
 * Turns an elliptic-curve public key into its point bytes and drains the thread's OpenSSL error
 * queue, which failed reads also do so that their errors don't turn up in a later failure's text.
 */
#include "Platform/keychain/OpenSslSupport.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace orvane::platform::openssl {

std::string takeErrors() {
    std::string out;
    while (unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        if (!out.empty()) {
            out += "; ";
        }
        out += text;
    }
    return out;
}

std::optional<Bytes> uncompressedPublicKey(const EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_is_a(key, "EC") != 1) {
        return std::nullopt;
    }
    BIGNUM* rawX = nullptr;
    BIGNUM* rawY = nullptr;
    int okX = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &rawX);
    BignumPtr x(rawX);
    int okY = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &rawY);
    BignumPtr y(rawY);
    int bits = EVP_PKEY_get_bits(key);
    if (okX != 1 || okY != 1 || bits <= 0) {
        takeErrors();
        return std::nullopt;
    }
    // Rounds up to whole bytes: 256 bits give 32 and a 65-byte result, 521 bits give 66.
    auto size = static_cast<std::size_t>((bits + 7) / 8);
    Bytes out(1 + 2 * size);
    out[0] = 0x04;
    // Pads with leading zeros, so a numerically small X still fills its width and Y starts at a
    // fixed offset.
    if (BN_bn2binpad(x.get(), out.data() + 1, static_cast<int>(size)) < 0 ||
        BN_bn2binpad(y.get(), out.data() + 1 + size, static_cast<int>(size)) < 0) {
        takeErrors();
        return std::nullopt;
    }
    return out;
}

} // namespace orvane::platform::openssl
