/*
 * Defines the exception that decoding throws: a case, the few values that explain it and a
 * ready-made description. Errors are created through the static factories, and callers branch on
 * errorCase() or log the text.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace orvane::transport {

// The one error of decoding. Its cases are fixed by the protocol; callers log description().
class WireError : public std::exception {
public:
    enum class Case : std::uint8_t {
        unknownType,
        unknownCodec,
        versionMismatch,
        truncated,
        oversized,
        reservedFlagsSet,
        malformedPayload,
    };

    static WireError unknownType(std::uint8_t tag);
    static WireError unknownCodec(std::uint8_t codec);
    static WireError versionMismatch(std::uint16_t expected, std::uint16_t got);
    // FrameCodec::decode uses this case for a frame that is not complete yet, so a caller can
    // retry after appending bytes.
    static WireError truncated();
    static WireError oversized();
    static WireError reservedFlagsSet();
    // Covers a wrong payload length and also, in readRecoveryRequest, an unknown reason byte.
    static WireError malformedPayload();

    Case errorCase() const noexcept { return case_; }
    // The payloads; each is 0 in the cases that do not carry it.
    std::uint8_t tag() const noexcept { return case_ == Case::unknownType ? byte_ : 0; }
    std::uint8_t codec() const noexcept { return case_ == Case::unknownCodec ? byte_ : 0; }
    // Needs no case check, because factories other than versionMismatch store 0.
    std::uint16_t expected() const noexcept { return expected_; }
    std::uint16_t got() const noexcept { return got_; }

    const std::string& description() const noexcept { return description_; }
    // The pointer refers to this object's own string and is valid only while the object lives.
    const char* what() const noexcept override { return description_.c_str(); }

    // The description is left out because it is derived entirely from the four fields compared.
    friend bool operator==(const WireError& a, const WireError& b) noexcept {
        return a.case_ == b.case_ && a.byte_ == b.byte_ && a.expected_ == b.expected_ &&
               a.got_ == b.got_;
    }

private:
    WireError(Case errorCase, std::uint8_t byte, std::uint16_t expected, std::uint16_t got);

    Case case_;
    std::uint8_t byte_;
    std::uint16_t expected_;
    std::uint16_t got_;
    std::string description_;
};

} // namespace orvane::transport
