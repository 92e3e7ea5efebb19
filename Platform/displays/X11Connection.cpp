#include "Platform/displays/X11Connection.hpp"

namespace orvane::platform {

std::unique_ptr<X11Connection> X11Connection::open(const std::string& displayName,
                                                   std::string* why) {
    const char* name = displayName.empty() ? std::getenv("DISPLAY") : displayName.c_str();
    if (name == nullptr || *name == '\0') {
        if (why != nullptr) {
            *why = "DISPLAY is not set";
        }
        return nullptr;
    }
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(name, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        if (why != nullptr) {
            *why = std::string("cannot open X display ") + name;
        }
        return nullptr;
    }
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && iterator.rem > 0; ++i) {
        xcb_screen_next(&iterator);
    }
    if (iterator.rem == 0 || iterator.data == nullptr) {
        xcb_disconnect(connection);
        if (why != nullptr) {
            *why = std::string("X display ") + name + " has no such screen";
        }
        return nullptr;
    }
    return std::unique_ptr<X11Connection>(new X11Connection(connection, iterator.data, name));
}

X11Connection::X11Connection(xcb_connection_t* connection, xcb_screen_t* screen,
                             std::string displayName)
    : connection_(connection)
    , screen_(screen)
    , displayName_(std::move(displayName)) {}

X11Connection::~X11Connection() {
    xcb_disconnect(connection_);
}

std::optional<std::uint8_t> X11Connection::extensionEventBase(xcb_extension_t* extension) const {
    const auto* data = xcb_get_extension_data(connection_, extension);
    if (data == nullptr || data->present == 0) {
        return std::nullopt;
    }
    return data->first_event;
}

} // namespace orvane::platform
