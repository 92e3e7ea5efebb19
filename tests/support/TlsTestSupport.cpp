/*
 * Makes self-signed certificates and plays the client side against a TLS server under test.
 * makeTestIdentity() returns certificate and key as DER bytes, which useIdentity() loads back into
 * an OpenSSL context. TlsTestClient does its socket and TLS work in run() on its own thread:
 * connect, handshake, optional sending, then reading until the connection ends, and last it
 * records how that happened. Other threads read the received data under mutex_ and steer the
 * client through stopping_ and readingAllowed_. SilentPeer just holds a TCP connection open.
 */
#include "tests/support/TlsTestSupport.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orvane::platform::testing {
namespace {

using namespace std::chrono_literals;

// Takes over a buffer that OpenSSL allocated: the bytes are copied and the buffer is freed, so the
// caller must not use the pointer again.
Bytes toBytes(unsigned char* data, int length) {
    Bytes bytes(data, data + length);
    OPENSSL_free(data);
    return bytes;
}

// Returns a connected socket that the caller must close, or -1 on failure with nothing left open.
int connectTo(const std::string& host, std::uint16_t port, int receiveBufferBytes) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Host and port must be numeric, so no name lookup can delay or fail a test.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return -1;
    }
    const int descriptor = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The size must be set before connect(), because TCP settles its window scaling during the
    // connection handshake.
    if (descriptor >= 0 && receiveBufferBytes > 0) {
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes,
                     sizeof receiveBufferBytes);
    }
    const bool ok =
        descriptor >= 0 && ::connect(descriptor, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!ok) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        return -1;
    }
    return descriptor;
}

} // namespace

TlsIdentity makeTestIdentity(const std::string& commonName, std::time_t notBefore,
                             std::time_t notAfter,
                             const std::vector<CertificateExtension>& extensions) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    ASN1_TIME_set(X509_getm_notBefore(certificate), notBefore);
    ASN1_TIME_set(X509_getm_notAfter(certificate), notAfter);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // Subject and issuer are the same name, and the certificate's own key signs it below, which
    // makes it self-signed.
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    for (const CertificateExtension& extension : extensions) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // The certificate stands as both issuer and subject, so an extension derived from a key,
        // such as subjectKeyIdentifier=hash, uses its own. The public key must therefore be set
        // before this loop.
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* made =
            X509V3_EXT_nconf(nullptr, &context, extension.name.c_str(), extension.value.c_str());
        if (made == nullptr || X509_add_ext(certificate, made, -1) != 1) {
            throw std::runtime_error("cannot add the extension " + extension.name);
        }
        // X509_add_ext() stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(made);
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    if (key == nullptr || X509_sign(certificate, key, EVP_sha256()) == 0) {
        throw std::runtime_error("cannot make a test certificate");
    }
    TlsIdentity identity;
    // A null pointer makes i2d_X509() allocate the buffer itself.
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    identity.certificateDer = toBytes(der, length);
    PKCS8_PRIV_KEY_INFO* pkcs8 = EVP_PKEY2PKCS8(key);
    // toBytes() has freed the first buffer. Without this reset the next encoding would be written
    // into freed memory.
    der = nullptr;
    length = i2d_PKCS8_PRIV_KEY_INFO(pkcs8, &der);
    identity.privateKeyPkcs8Der = toBytes(der, length);
    PKCS8_PRIV_KEY_INFO_free(pkcs8);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

TlsIdentity makeTestIdentity(const std::string& commonName) {
    const std::time_t now = std::time(nullptr);
    // Valid from one hour ago for a year ahead, so a clock slightly behind still accepts it.
    return makeTestIdentity(commonName, now - 3600, now + 365 * 24 * 3600);
}

// The thread has to start after the other members are ready, since run() uses them at once.
TlsTestClient::TlsTestClient(std::uint16_t port, Options options)
    : options_(std::move(options))
    , readingAllowed_(options_.readingAllowed)
    , thread_([this, port] { run(port); }) {}

// The flags release a client that waits for permission to read, and the shutdown wakes one blocked
// in a read. Both must come before the join, which would otherwise wait for the server to end the
// connection.
TlsTestClient::~TlsTestClient() {
    stopping_ = true;
    readingAllowed_ = true;
    if (const int descriptor = descriptor_.load(); descriptor >= 0) {
        ::shutdown(descriptor, SHUT_RDWR);
    }
    thread_.join();
}

Bytes TlsTestClient::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Counts the bytes even when keepReceived is off and received() stays empty.
std::size_t TlsTestClient::receivedSize() const {
    std::lock_guard lock(mutex_);
    return receivedCount_;
}

void TlsTestClient::finish(Ending ending) {
    ending_ = ending;
}

void useIdentity(SSL_CTX* context, const TlsIdentity& identity) {
    // The d2i functions move the cursor past what they parsed, so they get a copy of the pointer.
    const auto* cursor = identity.certificateDer.data();
    X509* certificate =
        d2i_X509(nullptr, &cursor, static_cast<long>(identity.certificateDer.size()));
    cursor = identity.privateKeyPkcs8Der.data();
    EVP_PKEY* key =
        d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(identity.privateKeyPkcs8Der.size()));
    SSL_CTX_use_certificate(context, certificate);
    SSL_CTX_use_PrivateKey(context, key);
    // The context holds its own references to both objects, so these can be released.
    X509_free(certificate);
    EVP_PKEY_free(key);
}

void TlsTestClient::run(std::uint16_t port) {
    // Writing to a connection the server has dropped must fail here, not kill the test: the
    // signal is blocked for this thread only, so the code under test is not shielded from it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int descriptor = connectTo(options_.host, port, options_.receiveBufferBytes);
    if (descriptor < 0) {
        finish(Ending::error);
        return;
    }
    descriptor_ = descriptor;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // Test certificates are self-signed and would fail verification, so the client accepts
    // whatever the server presents.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    if (options_.maxProtocolVersion != 0) {
        SSL_CTX_set_max_proto_version(context, options_.maxProtocolVersion);
    }
    if (options_.identity) {
        useIdentity(context, *options_.identity);
    }
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, descriptor);
    Ending ending = Ending::error;
    if (SSL_connect(ssl) != 1) {
        ending = Ending::handshakeFailed;
    } else {
        handshakeDone_ = true;
        bool writeFailed = false;
        if (!options_.sendAfterHandshake.empty()) {
            // In OpenSSL's default mode a blocking write succeeds only once all bytes are written,
            // so there is no loop for the rest.
            writeFailed = SSL_write(ssl, options_.sendAfterHandshake.data(),
                                    static_cast<int>(options_.sendAfterHandshake.size())) <= 0;
        }
        // Sends close_notify and then closes only the sending half, so the loop below can still
        // read the server's answer.
        if (options_.closeAfterSending) {
            SSL_shutdown(ssl);
            ::shutdown(descriptor, SHUT_WR);
        }
        // While nothing is read, the receive buffer fills up and the server's sending stalls.
        while (!readingAllowed_ && !stopping_) {
            std::this_thread::sleep_for(5ms);
        }
        unsigned char buffer[65536];
        std::optional<std::chrono::steady_clock::time_point> slowSince;
        std::size_t slowRead = 0;
        for (;;) {
            if (writeFailed) {
                ending = Ending::error;
                break;
            }
            std::size_t chunk = sizeof buffer;
            if (options_.slowBytesPerSecond > 0 && receivedSize() >= options_.slowAfterBytes) {
                // Small reads, each when the pace allows it.
                const auto now = std::chrono::steady_clock::now();
                if (!slowSince) {
                    slowSince = now;
                }
                // The pace is measured from the first slow read, so delays do not add up. At 8192
                // bytes per second, with 4096 slow bytes read, the next read waits until 500 ms
                // after slowSince.
                std::this_thread::sleep_until(
                    *slowSince + std::chrono::microseconds(slowRead * 1'000'000 /
                                                           options_.slowBytesPerSecond));
                chunk = 4096;
            }
            const int count = SSL_read(ssl, buffer, static_cast<int>(chunk));
            if (count > 0) {
                // Bytes read before the slow phase do not count towards its pace.
                if (slowSince) {
                    slowRead += static_cast<std::size_t>(count);
                }
                std::lock_guard lock(mutex_);
                receivedCount_ += static_cast<std::size_t>(count);
                if (options_.keepReceived) {
                    received_.insert(received_.end(), buffer, buffer + count);
                }
                continue;
            }
            const int error = SSL_get_error(ssl, count);
            // Tells an orderly TLS close from a bare end of the connection. OpenSSL may report the
            // latter as a system call error with an empty error queue or as an unexpected EOF
            // reason, so both give the same ending.
            if (error == SSL_ERROR_ZERO_RETURN) {
                ending = Ending::closeNotify;
            } else if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                ending = Ending::eofWithoutCloseNotify;
            } else if (error == SSL_ERROR_SSL &&
                       ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ending = Ending::eofWithoutCloseNotify;
            } else {
                ending = Ending::error;
            }
            break;
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(context);
    // Withdrawn before the close, because the system may hand out the same number again right
    // after.
    descriptor_ = -1;
    ::close(descriptor);
    // Recorded last, when the TLS objects and the socket are already gone.
    finish(ending);
}

// Connects without ever starting a handshake, so the server is left waiting for the first TLS
// bytes. A failed connection leaves -1, which the destructor skips.
SilentPeer::SilentPeer(std::uint16_t port)
    : descriptor_(connectTo("127.0.0.1", port, 0)) {}

SilentPeer::~SilentPeer() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

} // namespace orvane::platform::testing
