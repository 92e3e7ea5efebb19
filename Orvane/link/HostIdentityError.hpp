#pragma once

#include <exception>
#include <string>

namespace orvane {

// Why the host's TLS identity could not be had. The reason is the detail after the case's
// fixed text; description() is what the user sees.
class HostIdentityError : public std::exception {
public:
    enum class Case { keyGenerationFailed, keychainUnavailable, certificateCreationFailed };

    HostIdentityError(Case errorCase, std::string reason);

    Case errorCase() const { return case_; }
    const std::string& reason() const { return reason_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const HostIdentityError& other) const {
        return case_ == other.case_ && reason_ == other.reason_;
    }

private:
    Case case_;
    std::string reason_;
    std::string description_;
};

} // namespace orvane
