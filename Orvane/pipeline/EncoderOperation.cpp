/*
 * Turns an operation into its log text, and a raw number, such as the watchdog word's low bits,
 * back into an operation.
 */
#include "Orvane/pipeline/EncoderOperation.hpp"

namespace orvane {

std::string_view encoderOperationName(EncoderOperation operation) noexcept {
    switch (operation) {
    case EncoderOperation::create:
        return "create";
    case EncoderOperation::firstFrame:
        return "firstFrame";
    case EncoderOperation::encode:
        return "encode";
    case EncoderOperation::setProperty:
        return "setProperty";
    case EncoderOperation::invalidate:
        return "invalidate";
    }
    return "unknown";
}

std::optional<EncoderOperation> encoderOperationFromRaw(std::uint64_t raw) noexcept {
    // The bound is the last enumerator, so one added after invalidate is rejected until this
    // changes.
    if (raw > static_cast<std::uint64_t>(EncoderOperation::invalidate)) {
        return std::nullopt;
    }
    return static_cast<EncoderOperation>(raw);
}

} // namespace orvane
