#pragma once

// Owners for the OpenSSL handles used by the keychain's sources. Internal to this folder: the
// public headers keep OpenSSL out of the code that uses the keychain.

#include "Platform/keychain/Certificate.hpp"
#include "Platform/keychain/PrivateKey.hpp"

#include <memory>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>

namespace orvane::platform::openssl {

template <auto freeFunction> struct Free {
    template <class T> void operator()(T* handle) const { freeFunction(handle); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>>;
using Asn1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using Pkcs8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>>;

// The error texts OpenSSL has queued on this thread, joined with "; " (the queue is emptied).
std::string takeErrors();

// The public key of `key` as an uncompressed point (0x04, X, Y); absent for keys that are not
// elliptic-curve keys or whose point cannot be read.
std::optional<Bytes> uncompressedPublicKey(const EVP_PKEY* key);

} // namespace orvane::platform::openssl

namespace orvane::platform {

struct PrivateKey::Impl {
    openssl::PkeyPtr key;
};

struct Certificate::Impl {
    openssl::X509Ptr x509;
    Bytes der;
};

} // namespace orvane::platform
