#pragma once

// A test client of the private X server: draws on the root window, moves the pointer, opens a
// window that records the input it gets, and waits for the server to have done it all.

#include "Platform/displays/X11Connection.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <xcb/xcb.h>

namespace orvane::testing {

class XClient {
public:
    explicit XClient(const std::string& displayName)
        : connection_(platform::X11Connection::open(displayName)) {
        if (!connection_) {
            throw std::runtime_error("cannot open " + displayName);
        }
        gc_ = xcb_generate_id(c());
        xcb_create_gc(c(), gc_, root(), 0, nullptr);
    }

    xcb_connection_t* c() const { return connection_->get(); }
    xcb_window_t root() const { return connection_->root(); }
    const platform::X11Connection& connection() const { return *connection_; }

    // Fills a rectangle of the root window with 0xRRGGBB.
    void fill(std::uint32_t rgb, std::int16_t x, std::int16_t y, std::uint16_t width,
              std::uint16_t height, xcb_drawable_t target = XCB_NONE) {
        const std::uint32_t values[] = {rgb};
        xcb_change_gc(c(), gc_, XCB_GC_FOREGROUND, values);
        const xcb_rectangle_t rect{x, y, width, height};
        xcb_poly_fill_rectangle(c(), target == XCB_NONE ? root() : target, gc_, 1, &rect);
        sync();
    }

    void warpPointer(std::int16_t x, std::int16_t y) {
        xcb_warp_pointer(c(), XCB_NONE, root(), 0, 0, 0, 0, x, y);
        sync();
    }

    std::pair<std::int16_t, std::int16_t> pointer() {
        platform::XcbReply<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(c(), xcb_query_pointer(c(), root()), nullptr));
        return {reply->root_x, reply->root_y};
    }

    // Returns once the server has handled every request sent before.
    void sync() {
        platform::XcbReply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
    }

private:
    std::unique_ptr<platform::X11Connection> connection_;
    xcb_gcontext_t gc_ = 0;
};

} // namespace orvane::testing
