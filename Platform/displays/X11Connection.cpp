/*
 * Opens an X connection within a time limit and wraps it in an object that closes it. open settles
 * the display name, leaves the blocking connect to a detached thread, waits for its result, then
 * checks the connection and finds the requested screen. Until the object exists, each failure path
 * has to disconnect by hand; afterwards the destructor does it.
 */
#include "Platform/displays/X11Connection.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace orvane::platform {

std::unique_ptr<X11Connection> X11Connection::open(const std::string& displayName, std::string* why,
                                                   std::chrono::milliseconds timeout) {
    const char* name = displayName.empty() ? std::getenv("DISPLAY") : displayName.c_str();
    if (name == nullptr || *name == '\0') {
        if (why != nullptr) {
            *why = "DISPLAY is not set";
        }
        return nullptr;
    }
    // xcb_connect waits for the server's answer without a limit: a socket that accepts and
    // never answers would hold the caller for good. The connection is made on a thread of its
    // own; one that takes too long is left to that thread, which closes it if it ever comes.
    struct Attempt {
        // Guards the fields below, which both threads use.
        std::mutex mutex;
        std::condition_variable done;
        xcb_connection_t* connection = nullptr;
        int screenNumber = 0;
        bool finished = false;
        bool abandoned = false;
    };
    // Shared ownership keeps the state alive for whichever side finishes last; after a timeout the
    // thread still locks it.
    auto attempt = std::make_shared<Attempt>();
    // The name is copied because the raw pointer may refer to the caller's string, which can be
    // gone while the thread still runs.
    std::thread([attempt, display = std::string(name)] {
        int screenNumber = 0;
        xcb_connection_t* connection = xcb_connect(display.c_str(), &screenNumber);
        std::lock_guard lock(attempt->mutex);
        // `abandoned` and `finished` are set under the same mutex, so exactly one side ends up
        // owning the connection.
        if (attempt->abandoned) {
            xcb_disconnect(connection);
            return;
        }
        attempt->connection = connection;
        attempt->screenNumber = screenNumber;
        attempt->finished = true;
        attempt->done.notify_all();
    }).detach();
    std::unique_lock lock(attempt->mutex);
    // The predicate covers a thread that finished before the wait began, as well as spurious
    // wakeups. The lock is held again on return, so the thread cannot hand over a connection
    // before `abandoned` is set.
    if (!attempt->done.wait_for(lock, timeout, [&] { return attempt->finished; })) {
        attempt->abandoned = true;
        if (why != nullptr) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f",
                          std::chrono::duration<double>(timeout).count());
            *why =
                std::string("X display ") + name + " did not answer within " + seconds + " seconds";
        }
        return nullptr;
    }
    xcb_connection_t* connection = attempt->connection;
    const int screenNumber = attempt->screenNumber;
    lock.unlock();
    // xcb_connect returns an object even on failure, which must still be disconnected.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        if (why != nullptr) {
            *why = std::string("cannot open X display ") + name;
        }
        return nullptr;
    }
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The number comes from the display name: ":0.1" gives 1 and steps once. Running out of
    // screens leaves `rem` at 0.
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
    // The screen pointer lies in setup data owned by the connection, so it is valid only until the
    // disconnect.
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
    // xcb caches this data and owns it, so it must not be freed; the first query for an extension
    // may wait for the server.
    const auto* data = xcb_get_extension_data(connection_, extension);
    if (data == nullptr || data->present == 0) {
        return std::nullopt;
    }
    return data->first_event;
}

} // namespace orvane::platform
