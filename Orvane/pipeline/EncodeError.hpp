#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace orvane {

// The encode side's error: thrown by the encoder generations and the encode controller, read by
// the mode negotiation and the stream host. Its description is shown to the user as it stands.
class EncodeError : public std::exception {
public:
    enum class Case : std::uint8_t {
        captureFailed,
        configurationFailed,
        encodeFailed,
        noDisplayToCapture,
        encoderHung,
        restartRequired
    };

    static EncodeError captureFailed(std::string reason);
    static EncodeError configurationFailed(std::string reason);
    static EncodeError encodeFailed(std::string reason);
    static EncodeError noDisplayToCapture();
    static EncodeError encoderHung();
    static EncodeError restartRequired();

    Case errorCase() const noexcept { return case_; }
    // The reason of the three cases that carry one; empty in the others.
    const std::string& reason() const noexcept { return reason_; }

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case and equal reasons.
    friend bool operator==(const EncodeError& a, const EncodeError& b) noexcept {
        return a.case_ == b.case_ && a.reason_ == b.reason_;
    }

private:
    EncodeError(Case errorCase, std::string reason, std::string description);

    Case case_;
    std::string reason_;
    std::string description_;
};

} // namespace orvane
