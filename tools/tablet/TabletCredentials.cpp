/*
 * Gives the tablet its TLS identity: a P-256 key and a certificate signed by that same key. A load
 * reads both from PEM files in one folder and checks that they belong together; when either file
 * is absent, a new pair is made in memory and then written there. Both routes end in the private
 * constructor, which also stores the DER form of the certificate, so that form matches the
 * certificate held. Failures that are detected are thrown as CredentialsError, with the path when
 * a file is involved.
 */
#include "tools/tablet/TabletCredentials.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sstream>
#include <unistd.h>

namespace orvane::tablet {
namespace {

// Frees the BIO on each way out of a scope, including when a CredentialsError is thrown.
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPointer = std::unique_ptr<BIO, FreeBio>;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw CredentialsError("cannot read " + path.string());
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Written beside the target and renamed over it, so a crash leaves no half file.
void writeFile(const std::filesystem::path& path, const std::string& contents, mode_t mode) {
    // The temporary file sits in the target's own folder, hence on the same file system, which
    // rename needs to replace the target in one step.
    const std::filesystem::path temporary = path.string() + ".tmp";
    const int descriptor =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (descriptor < 0) {
        throw CredentialsError("cannot write " + temporary.string() + ": " + std::strerror(errno));
    }
    // A short write counts as a failure and is not continued. The fsync comes before the rename so
    // that the final name does not appear before its contents are on disk.
    const bool written = ::write(descriptor, contents.data(), contents.size()) ==
                             static_cast<ssize_t>(contents.size()) &&
                         ::fsync(descriptor) == 0;
    ::close(descriptor);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw CredentialsError("cannot write " + path.string() + ": " + std::strerror(errno));
    }
}

// Runs one of OpenSSL's PEM writers against a memory BIO. The void pointer lets one helper serve
// both the key and the certificate; the caller's lambda casts it back to the real type.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
    BioPointer bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get(), object) != 1) {
        throw CredentialsError("cannot encode the credentials");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied into the string before the BIO is freed on
    // return.
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace

// The deleters are defined here because the header only forward-declares the OpenSSL types.
void TabletCredentials::FreeCertificate::operator()(X509* certificate) const {
    X509_free(certificate);
}

void TabletCredentials::FreeKey::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

TabletCredentials::TabletCredentials(std::unique_ptr<X509, FreeCertificate> certificate,
                                     std::unique_ptr<EVP_PKEY, FreeKey> key)
    : certificate_(std::move(certificate))
    , key_(std::move(key)) {
    // With a null output pointer i2d_X509 allocates the buffer itself, so it must be released with
    // OPENSSL_free once copied.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate_.get(), &der);
    if (length <= 0) {
        throw CredentialsError("cannot encode the certificate");
    }
    certificateDer_.assign(der, der + length);
    OPENSSL_free(der);
}

TabletCredentials TabletCredentials::make(const std::string& commonName, int days) {
    std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, FreeCertificate> certificate(X509_new());
    if (!key || !certificate) {
        throw CredentialsError("cannot make a key");
    }
    // Versions count from zero in the encoding: 2 means X.509 v3.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within 16 bytes, since DER would put a zero byte
    // before a positive number whose top bit is set.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    const std::time_t now = std::time(nullptr);
    const long long seconds = static_cast<long long>(days) * 86400;
    // An expired certificate began before it ended.
    const std::time_t notAfter = now + seconds;
    // With days = -1 the certificate ran from two days ago to one day ago. Otherwise it starts 60
    // seconds back, so a peer whose clock is slightly behind still accepts it.
    const std::time_t notBefore = seconds < 0 ? notAfter - 86400 : now - 60;
    ASN1_TIME_set(X509_getm_notBefore(certificate.get()), notBefore);
    ASN1_TIME_set(X509_getm_notAfter(certificate.get()), notAfter);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    // Signing comes last because the signature covers the fields set above; changing one
    // afterwards would invalidate it.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
        throw CredentialsError("cannot sign the certificate");
    }
    return TabletCredentials(std::move(certificate), std::move(key));
}

TabletCredentials TabletCredentials::loadOrCreate(const std::filesystem::path& folder,
                                                  const std::string& commonName, int days) {
    const auto keyPath = folder / "tablet-key.pem";
    const auto certificatePath = folder / "tablet-cert.pem";
    std::error_code error;
    // Both files must exist to be loaded. If one is missing, or its existence cannot be
    // determined, a new pair replaces both. A loaded pair keeps its own name and validity:
    // `commonName` and `days` apply only to a new one.
    if (std::filesystem::exists(keyPath, error) &&
        std::filesystem::exists(certificatePath, error)) {
        const std::string keyPem = readFile(keyPath);
        const std::string certificatePem = readFile(certificatePath);
        // These BIOs read straight from the strings without copying, so the strings must outlive
        // them.
        BioPointer keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
        BioPointer certificateBio(
            BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
        std::unique_ptr<EVP_PKEY, FreeKey> key(
            PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
        std::unique_ptr<X509, FreeCertificate> certificate(
            PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
        if (!key || !certificate || X509_check_private_key(certificate.get(), key.get()) != 1) {
            throw CredentialsError("the certificate folder " + folder.string() +
                                   " holds no matching key and certificate");
        }
        return TabletCredentials(std::move(certificate), std::move(key));
    }
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw CredentialsError("cannot create " + folder.string() + ": " + error.message());
    }
    TabletCredentials made = make(commonName, days);
    // The key goes first: if a first run stops between the two writes, the certificate is missing
    // and the next run makes a new pair.
    writeFile(keyPath,
              pemOf(
                  [](BIO* bio, void* key) {
                      return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr,
                                                      nullptr, 0, nullptr, nullptr);
                  },
                  made.key()),
              0600);
    writeFile(certificatePath,
              pemOf(
                  [](BIO* bio, void* certificate) {
                      return PEM_write_bio_X509(bio, static_cast<X509*>(certificate));
                  },
                  made.certificate()),
              0644);
    return made;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The high half of each byte comes first, so 0xA5 becomes "a5"; the 32 digest bytes give 64
    // characters.
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xF];
    }
    return text;
}

} // namespace orvane::tablet
