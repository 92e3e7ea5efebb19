#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace orvane {

// The tablet link's error: what a failed start of the stream server or of the USB readiness
// server reports. Its description is shown to the user as it stands.
class TransportError : public std::exception {
public:
    enum class Case : std::uint8_t {
        transportFailed,
        cannotConnect,
        versionMismatch,
        peerDisconnected
    };

    static TransportError transportFailed(std::string reason);
    static TransportError cannotConnect();
    static TransportError versionMismatch();
    static TransportError peerDisconnected();

    Case errorCase() const noexcept { return case_; }
    // The reason of transportFailed; empty in the other cases.
    const std::string& reason() const noexcept { return reason_; }

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const TransportError& a, const TransportError& b) noexcept {
        return a.case_ == b.case_ && a.reason_ == b.reason_;
    }

private:
    TransportError(Case errorCase, std::string reason, std::string description);

    Case case_;
    std::string reason_;
    std::string description_;
};

} // namespace orvane
