/*
 * Creates, parses, encodes and compares private keys through OpenSSL. Both ways of making a key
 * end in a shared const Impl, which the other methods only read. Generating and encoding throw on
 * failure, while parsing and the curve check answer with an absent or false result and empty the
 * error queue.
 */
#include "Platform/keychain/PrivateKey.hpp"

#include "Platform/keychain/CryptoError.hpp"
#include "Platform/keychain/OpenSslSupport.hpp"

#include <cstring>
#include <openssl/ec.h>

namespace orvane::platform {

PrivateKey PrivateKey::generateP256() {
    openssl::PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        throw CryptoError::fromLibrary(CryptoError::Case::keyGenerationFailed,
                                       "cannot generate a P-256 key");
    }
    return PrivateKey(std::make_shared<const Impl>(Impl{std::move(key)}));
}

std::optional<PrivateKey> PrivateKey::fromPkcs8Der(std::span<const std::uint8_t> der) {
    // The upper bound keeps the cast to long below from changing the length, even where long has
    // 32 bits.
    if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::nullopt;
    }
    const unsigned char* cursor = der.data();
    openssl::Pkcs8InfoPtr info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
    // Parsing moves the cursor past what it read, so a valid key followed by extra bytes is
    // refused too.
    if (!info || cursor != der.data() + der.size()) {
        openssl::takeErrors();
        return std::nullopt;
    }
    openssl::PkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!key) {
        openssl::takeErrors();
        return std::nullopt;
    }
    return PrivateKey(std::make_shared<const Impl>(Impl{std::move(key)}));
}

std::optional<Bytes> PrivateKey::publicKeyBytes() const {
    return openssl::uncompressedPublicKey(impl_->key.get());
}

bool PrivateKey::isP256() const {
    const EVP_PKEY* key = impl_->key.get();
    if (EVP_PKEY_is_a(key, "EC") != 1) {
        return false;
    }
    char name[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) {
        openssl::takeErrors();
        return false;
    }
    // Compares numeric ids; a name OpenSSL doesn't know gives NID_undef and so false.
    return OBJ_sn2nid(name) == NID_X9_62_prime256v1;
}

Bytes PrivateKey::pkcs8Der() const {
    openssl::Pkcs8InfoPtr info(EVP_PKEY2PKCS8(impl_->key.get()));
    if (!info) {
        throw CryptoError::fromLibrary(CryptoError::Case::keyEncodingFailed,
                                       "cannot encode the private key as PKCS#8");
    }
    // With a null output this call just measures; the second one writes.
    int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0) {
        throw CryptoError::fromLibrary(CryptoError::Case::keyEncodingFailed,
                                       "cannot encode the private key as PKCS#8");
    }
    Bytes out(static_cast<std::size_t>(length));
    // The encoder advances this pointer, so it must be a copy of the buffer's start.
    unsigned char* cursor = out.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor) != length) {
        // The buffer may already hold part of the secret, so it is wiped before the throw frees
        // it.
        OPENSSL_cleanse(out.data(), out.size());
        throw CryptoError::fromLibrary(CryptoError::Case::keyEncodingFailed,
                                       "cannot encode the private key as PKCS#8");
    }
    return out;
}

bool PrivateKey::operator==(const PrivateKey& other) const {
    if (impl_ == other.impl_) {
        return true;
    }
    // A mismatch is 0 and keys that cannot be compared give a negative value, so just 1 counts as
    // equal.
    bool equal = EVP_PKEY_eq(impl_->key.get(), other.impl_->key.get()) == 1;
    openssl::takeErrors();
    return equal;
}

} // namespace orvane::platform
