#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace orvane::tablet {

// The certificate folder cannot be read or written, or holds something else.
class CredentialsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The tablet's own P-256 key and self-signed certificate.
class TabletCredentials {
public:
    // Reads "tablet-key.pem" and "tablet-cert.pem" from `folder`, or makes them there the first
    // time (the folder is created; the key is written with mode 0600). `days` is the validity of
    // a newly made certificate; negative makes one that has already expired. Throws
    // CredentialsError.
    static TabletCredentials loadOrCreate(const std::filesystem::path& folder,
                                          const std::string& commonName, int days);
    // A fresh pair that is stored nowhere.
    static TabletCredentials make(const std::string& commonName, int days);

    const std::vector<std::uint8_t>& certificateDer() const { return certificateDer_; }
    X509* certificate() const { return certificate_.get(); }
    EVP_PKEY* key() const { return key_.get(); }

private:
    struct FreeCertificate {
        void operator()(X509* certificate) const;
    };
    struct FreeKey {
        void operator()(EVP_PKEY* key) const;
    };
    TabletCredentials(std::unique_ptr<X509, FreeCertificate> certificate,
                      std::unique_ptr<EVP_PKEY, FreeKey> key);

    std::unique_ptr<X509, FreeCertificate> certificate_;
    std::unique_ptr<EVP_PKEY, FreeKey> key_;
    std::vector<std::uint8_t> certificateDer_;
};

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

} // namespace orvane::tablet
