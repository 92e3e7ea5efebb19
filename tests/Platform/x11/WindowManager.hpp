#pragma once

// A window manager (openbox) on a test's private X server, ended with the object; null where it
// is not installed or does not come up.

#include "tests/Platform/x11/XClient.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvane::testing {

class WindowManager {
public:
    // `configFile`, when given, is the rc.xml it reads in place of the user's or the system's.
    static std::unique_ptr<WindowManager> start(const std::string& displayName,
                                                const std::string& configFile = {}) {
        if (::access("/usr/bin/openbox", X_OK) != 0) {
            return nullptr;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("DISPLAY", displayName.c_str(), 1);
            if (configFile.empty()) {
                ::execl("/usr/bin/openbox", "openbox", "--sm-disable",
                        static_cast<char*>(nullptr));
            } else {
                ::execl("/usr/bin/openbox", "openbox", "--sm-disable", "--config-file",
                        configFile.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        if (pid < 0) {
            return nullptr;
        }
        auto manager = std::unique_ptr<WindowManager>(new WindowManager(pid));
        // Ready once it names itself on the root window.
        XClient client(displayName);
        const auto check = internAtomOf(client, "_NET_SUPPORTING_WM_CHECK");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            platform::XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                client.c(),
                xcb_get_property(client.c(), 0, client.root(), check, XCB_ATOM_WINDOW, 0, 1),
                nullptr));
            if (reply && reply->value_len == 1) {
                return manager;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }
    ~WindowManager() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    static xcb_atom_t internAtomOf(XClient& client, const char* name) {
        platform::XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            client.c(),
            xcb_intern_atom(client.c(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

private:
    explicit WindowManager(pid_t pid)
        : pid_(pid) {}
    pid_t pid_;
};

} // namespace orvane::testing
