/*
 * Builds each kind of capture error in its own factory, which sets the case, the fields that
 * belong to it and the finished user text together. Because the text is stored, what() can hand
 * out a pointer into the object, valid as long as the error lives.
 */
#include "Orvane/pipeline/CaptureError.hpp"

#include "Platform/system/PlatformWords.hpp"

namespace orvane {

CaptureError CaptureError::displayNotReady(PixelSize reported) {
    CaptureError error(Case::displayNotReady);
    error.size_ = reported;
    error.description_ = "The display isn\u2019t ready to capture yet (it reports " +
                         std::to_string(reported.width) + "\u00D7" +
                         std::to_string(reported.height) + " pixels).";
    return error;
}

CaptureError CaptureError::streamFailed(std::string domain, std::int64_t code, std::string reason) {
    CaptureError error(Case::streamFailed);
    // The text has to be put together before the moves below, which leave domain and reason with
    // unspecified contents.
    error.description_ =
        "Screen capture failed (" + domain + " " + std::to_string(code) + "): " + reason;
    error.domain_ = std::move(domain);
    error.code_ = code;
    error.reason_ = std::move(reason);
    return error;
}

CaptureError CaptureError::permissionDenied() {
    CaptureError error(Case::permissionDenied);
    error.description_ = platform::platformText(platform::PlatformText::screenCaptureRequired);
    return error;
}

CaptureError CaptureError::noDisplayToCapture() {
    CaptureError error(Case::noDisplayToCapture);
    error.description_ = "There\u2019s no virtual display to capture \u2014 create one first.";
    return error;
}

} // namespace orvane
