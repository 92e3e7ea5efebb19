#pragma once

// Real TLS on loopback for the listener's tests: throwaway P-256 identities and a blocking
// OpenSSL client on its own thread, so that the test's thread stays free to run the main queue.

#include "Platform/network/TlsIdentity.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <openssl/types.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::platform::testing {

// An X.509 v3 extension as OpenSSL's configuration names it, such as {"extendedKeyUsage",
// "serverAuth"}.
struct CertificateExtension {
    std::string name;
    std::string value;
};

// A self-signed P-256 certificate and its key, valid from `notBefore` to `notAfter`, with
// `extensions` (none by default).
TlsIdentity makeTestIdentity(const std::string& commonName, std::time_t notBefore,
                             std::time_t notAfter,
                             const std::vector<CertificateExtension>& extensions = {});
TlsIdentity makeTestIdentity(const std::string& commonName = "test");

// Makes `identity` the certificate and key that `context` presents.
void useIdentity(SSL_CTX* context, const TlsIdentity& identity);

using testsupport::runFor;
using testsupport::runUntil;

// A TLS client on its own thread: connects, handshakes, writes `sendAfterHandshake`, then (once
// reading is allowed) reads until the server ends the stream, and records how it ended.
class TlsTestClient {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::optional<TlsIdentity> identity; // absent: no client certificate
        Bytes sendAfterHandshake;
        bool closeAfterSending = false; // close_notify and close right after the bytes
        bool readingAllowed = true;
        int receiveBufferBytes = 0; // 0: the system's default
        bool keepReceived = true;   // false: only count the bytes
        int maxProtocolVersion = 0; // such as TLS1_2_VERSION; 0: the library's newest
        // Once this many bytes have been read as fast as they came, the rest is read at this
        // pace, as over a slow link; 0: all as fast as it comes.
        std::size_t slowAfterBytes = 0;
        std::size_t slowBytesPerSecond = 0;
    };
    enum class Ending { none, handshakeFailed, closeNotify, eofWithoutCloseNotify, error };

    TlsTestClient(std::uint16_t port, Options options);
    ~TlsTestClient();
    TlsTestClient(const TlsTestClient&) = delete;
    TlsTestClient& operator=(const TlsTestClient&) = delete;

    void allowReading() { readingAllowed_ = true; }
    bool handshakeDone() const { return handshakeDone_; }
    Ending ending() const { return ending_; }
    Bytes received() const;
    std::size_t receivedSize() const;

private:
    void run(std::uint16_t port);
    void finish(Ending ending);

    Options options_;
    std::atomic<bool> readingAllowed_;
    std::atomic<bool> handshakeDone_{false};
    std::atomic<Ending> ending_{Ending::none};
    std::atomic<bool> stopping_{false};
    std::atomic<int> descriptor_{-1};
    mutable std::mutex mutex_;
    Bytes received_;
    std::size_t receivedCount_ = 0;
    std::thread thread_;
};

// A plain TCP connection that says nothing.
class SilentPeer {
public:
    explicit SilentPeer(std::uint16_t port);
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    bool connected() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

} // namespace orvane::platform::testing
