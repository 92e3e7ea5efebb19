#pragma once

// One connection to an X server, shared by the X11 display, capture and event services. Each
// user that needs to wait for events of its own (a capture worker, a watcher thread) opens its
// own connection, so that one never reads another's events.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <xcb/xcb.h>

namespace orvane::platform {

// xcb replies are malloc'd.
struct XcbFree {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
template <class T> using XcbReply = std::unique_ptr<T, XcbFree>;

class X11Connection {
public:
    // A server answers in milliseconds; one that takes longer is taken for one that never will.
    static constexpr std::chrono::milliseconds connectTimeout{5000};

    // Opens `displayName` (empty: $DISPLAY). Null when the server cannot be opened or does not
    // answer within `timeout`; `why` then says so.
    static std::unique_ptr<X11Connection> open(const std::string& displayName,
                                               std::string* why = nullptr,
                                               std::chrono::milliseconds timeout = connectTimeout);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    const std::string& displayName() const { return displayName_; }
    // The extension's first event number when the server offers it.
    std::optional<std::uint8_t> extensionEventBase(xcb_extension_t* extension) const;
    bool hasExtension(xcb_extension_t* extension) const {
        return extensionEventBase(extension).has_value();
    }
    // The connection broke (server gone).
    bool failed() const { return xcb_connection_has_error(connection_) != 0; }

private:
    X11Connection(xcb_connection_t* connection, xcb_screen_t* screen, std::string displayName);

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    std::string displayName_;
};

} // namespace orvane::platform
