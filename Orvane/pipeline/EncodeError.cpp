/*
 * Composes each error's user-visible text when the error is made, so that what() only hands out a
 * pointer into a string the error owns. Three factories splice the caller's reason into that text
 * and also keep it apart, because equality looks at the case and the reason and not at the text.
 * The other three have fixed text and an empty reason.
 */
#include "Orvane/pipeline/EncodeError.hpp"

namespace orvane {

EncodeError::EncodeError(Case errorCase, std::string reason, std::string description)
    : case_(errorCase)
    , reason_(std::move(reason))
    , description_(std::move(description)) {}

EncodeError EncodeError::captureFailed(std::string reason) {
    // Composed before the call below, which moves the reason away; as two arguments of one call,
    // the reading and the moving would have no guaranteed order.
    std::string description = "Couldn\u2019t start capture for encoding: " + reason;
    return EncodeError(Case::captureFailed, std::move(reason), std::move(description));
}

EncodeError EncodeError::configurationFailed(std::string reason) {
    std::string description = "Couldn\u2019t configure the encoder: " + reason;
    return EncodeError(Case::configurationFailed, std::move(reason), std::move(description));
}

EncodeError EncodeError::encodeFailed(std::string reason) {
    std::string description = "Encoding failed: " + reason;
    return EncodeError(Case::encodeFailed, std::move(reason), std::move(description));
}

EncodeError EncodeError::noDisplayToCapture() {
    // The same text as the capture side's error of the same name.
    return EncodeError(Case::noDisplayToCapture, {},
                       "There\u2019s no virtual display to capture \u2014 create one first.");
}

EncodeError EncodeError::encoderHung() {
    return EncodeError(Case::encoderHung, {}, "The video encoder stopped responding.");
}

EncodeError EncodeError::restartRequired() {
    // No final full stop: the text is shown as it stands.
    return EncodeError(Case::restartRequired, {},
                       "The video encoder stopped responding; restart Orvane");
}

} // namespace orvane
