#pragma once

// Screen capture on an X server: each running stream has a worker thread with its own
// connection that copies the display's rectangle of the root window with MIT-SHM, only when
// XDamage reports a change inside it (or, when the cursor is shown, when the pointer moved
// over it or changed its shape), draws the cursor from XFixes into the frame, scales it to the
// configured size and delivers it as a complete sample. An unchanged screen delivers nothing.
//
// The display's rectangle is its bounds in the display services, moved by `originInRoot`
// (where global (0, 0), the main display's top left, lies in the root window: a display left of
// or above the main one moves it). It follows the screen-parameters notice; a display that goes
// away stops the stream with noCaptureSource. Pictures come from a pool of `queueDepth` surfaces; a
// surface still held (the encoder keeps the latest frame) is not painted over, and with none
// free the change waits for the next one that is. A B,G,R,X stream with MIT-SHM has surfaces
// that are segments the server writes a frame of the display's size into directly, without a
// copy of our own; a '420v' stream (what the configuration asks for; anything else is B,G,R,X)
// has its frames converted band by band as the server writes them.

#include "Platform/capture/CaptureStream.hpp"
#include "Platform/system/Log.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::platform {

class X11CaptureSystem final : public CaptureSystem {
public:
    // Captures `displayName` (empty: $DISPLAY) at the rectangles `displays` gives, moved by
    // `originInRoot` (none: global points are root window pixels).
    X11CaptureSystem(Runtime& runtime, DisplayServices& displays, std::string displayName = {},
                     std::function<DisplayPoint()> originInRoot = {});
    ~X11CaptureSystem() override;
    X11CaptureSystem(const X11CaptureSystem&) = delete;
    X11CaptureSystem& operator=(const X11CaptureSystem&) = delete;

    Completion<ShareableContent> currentShareableContent() override;
    std::shared_ptr<CaptureStream>
    makeStream(ContentFilter filter, StreamConfiguration configuration,
               std::weak_ptr<CaptureStreamDelegate> delegate) override;
    // Granted when the server answers with the extensions capture needs (DAMAGE and XFIXES;
    // MIT-SHM only makes it faster).
    bool preflightScreenCaptureAccess() const override { return refusal_.empty(); }
    // Nothing can grant it on X: logs why it is refused.
    void requestScreenCaptureAccess() override;
    // Why capture is refused; empty when it is granted.
    const std::string& refusalReason() const { return refusal_; }

private:
    class Stream;

    Runtime& runtime_;
    DisplayServices& displays_;
    std::string displayName_;
    std::function<DisplayPoint()> originInRoot_;
    std::string refusal_;
    Logger log_{"Capture"};
    std::vector<std::weak_ptr<Stream>> streams_;
};

} // namespace orvane::platform
