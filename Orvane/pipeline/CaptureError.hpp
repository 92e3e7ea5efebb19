#pragma once

#include "Orvane/shared/PixelSize.hpp"

#include <cstdint>
#include <exception>
#include <string>

namespace orvane {

// Why screen capture could not start. Its description is shown to the user as it stands.
class CaptureError : public std::exception {
public:
    enum class Case : std::uint8_t {
        displayNotReady,
        streamFailed,
        permissionDenied,
        noDisplayToCapture
    };

    // The display reports a placeholder mode of this size.
    static CaptureError displayNotReady(PixelSize reported);
    // The platform's capture failed with this error.
    static CaptureError streamFailed(std::string domain, std::int64_t code, std::string reason);
    static CaptureError permissionDenied();
    static CaptureError noDisplayToCapture();

    Case errorCase() const noexcept { return case_; }
    // displayNotReady: the reported size; 0×0 otherwise.
    PixelSize reportedSize() const noexcept { return size_; }
    // streamFailed: the system error's domain, code and reason; empty and 0 otherwise.
    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::string& reason() const noexcept { return reason_; }

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const CaptureError& a, const CaptureError& b) noexcept {
        return a.case_ == b.case_ && a.size_ == b.size_ && a.domain_ == b.domain_ &&
               a.code_ == b.code_ && a.reason_ == b.reason_;
    }

private:
    explicit CaptureError(Case errorCase)
        : case_(errorCase) {}

    Case case_;
    PixelSize size_;
    std::string domain_;
    std::int64_t code_ = 0;
    std::string reason_;
    std::string description_;
};

} // namespace orvane
