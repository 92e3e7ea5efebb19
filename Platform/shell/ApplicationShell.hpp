#pragma once

// The application as the desktop sees it: its windows by id, its activation policy (a regular
// application or one that lives in the menu bar only), whether it is the active application,
// opening links, and modal alerts. Main thread only. The application runs on QtApplicationShell;
// tests on RecordingApplicationShell.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

enum class ActivationPolicy {
    regular,   // listed among the running applications, with its windows
    accessory, // the menu-bar item only
};

struct ModalAlert {
    // Plain text: never read as markup, never turned into links.
    std::string messageText;
    std::string informativeText;
    // The first is the default button.
    std::vector<std::string> buttons;
    // A text from outside (a peer's name) that informativeText holds: it is shown on one line,
    // set apart from the words around it and shortened in its middle to the room the alert has.
    std::string name;
    // Nonzero for an alert that comes up unasked (a stranger's question): it shows without taking
    // the keyboard from the window the user works in, and takes no key and no pointer press until
    // it has had this long without one. Every key or press it gets before then, and for keys its
    // becoming the active window, starts that time again: typing, a held key or a click meant for
    // another window, or for an alert this one took the place of, cannot answer it.
    // Keys may reach it without the user turning to it (on X the keyboard can follow the
    // pointer), so its buttons take no plain key at all (Return, Space, Tab, letters) until the
    // user has pressed the pointer inside it; until then the keyboard answers it only with Alt
    // and a button's access key, after the same quiet time, and every other key it gets starts
    // that time again.
    std::chrono::milliseconds inputGuard{0};
    // One per button, or none: an ASCII letter that presses that button with Alt, shown
    // underlined in its title (0 for a button without one).
    std::vector<char> accessKeys;
    bool operator==(const ModalAlert&) const = default;
};

class ApplicationShell {
public:
    virtual ~ApplicationShell() = default;

    virtual ActivationPolicy activationPolicy() const = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    // Brings the application to the front.
    virtual void activate() = 0;
    virtual bool isActive() const = 0;
    // Asks the scene of that id for its window (made on first use, shown, or left as it is when
    // it is showing).
    virtual void openWindow(std::string_view id) = 0;
    // Puts the window of that id on the current desktop, makes it key and brings it to the
    // front; false when no window has that id.
    virtual bool bringWindowForward(std::string_view id) = 0;
    // False when no handler took the link.
    virtual bool openUrl(const std::string& url) = 0;
    // Runs the alert until a button is pressed; the index of that button, or -1 when the alert
    // was closed some other way.
    virtual int runModalAlert(const ModalAlert& alert) = 0;
    // Ends the alert that runs now, if any, as if `answer` (a button's index, or -1) were pressed.
    virtual void endModalAlert(int answer) = 0;
    // Asks the application to quit through its normal termination.
    virtual void terminate() = 0;
};

} // namespace orvane::platform
