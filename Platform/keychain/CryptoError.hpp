#pragma once

#include <exception>
#include <string>

namespace orvane::platform {

// A failure of the cryptographic library behind the keychain: key generation, encoding,
// certificate building, the random source. The description carries the library's own text.
class CryptoError : public std::exception {
public:
    enum class Case {
        keyGenerationFailed,
        keyEncodingFailed,
        certificateCreationFailed,
        randomSourceFailed,
    };

    CryptoError(Case errorCase, std::string description)
        : case_(errorCase)
        , description_(std::move(description)) {}

    // `what` followed by ": " and the library's queued error texts (or "no further detail").
    static CryptoError fromLibrary(Case errorCase, const std::string& what);

    Case errorCase() const { return case_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::string description_;
};

} // namespace orvane::platform
