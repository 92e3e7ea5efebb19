#pragma once

// Opening the application at login: the system's login-item service and its XDG form, an
// autostart desktop entry ($XDG_CONFIG_HOME/autostart/<name>.desktop) that the desktop session
// runs when the user logs in. The registration lives in that file alone; its status is read
// back from it every time.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

enum class LoginItemStatus {
    enabled,
    // The system still needs the user's approval (not a state of an autostart entry; other
    // services have it).
    requiresApproval,
    notRegistered,
    // The registration could not be read.
    notFound,
    // The entry under the application's name starts some other program.
    namesAnotherProgram,
};

class LoginItemError : public std::runtime_error {
public:
    explicit LoginItemError(const std::string& text)
        : std::runtime_error(text) {}
    std::string description() const { return what(); }
};

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    // Both throw LoginItemError.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

// The launch argument of a login launch: the entry passes it, and the application opens no
// window when it sees it.
inline constexpr std::string_view loginLaunchArgument = "--launched-at-login";
// Whether one of the launch arguments (argv[0] excluded) is exactly loginLaunchArgument.
bool isLoginLaunch(const std::vector<std::string>& arguments);

class XdgAutostartLoginItem final : public LoginItemService {
public:
    // `entryFile` is the desktop entry; `program` the absolute path of the program it starts
    // (with loginLaunchArgument); `name` the entry's display name.
    XdgAutostartLoginItem(std::filesystem::path entryFile, std::filesystem::path program,
                          std::string name);

    // $XDG_CONFIG_HOME/autostart/<fileName>, or ~/.config/autostart/<fileName>. Throws
    // FileError (noHomeFolder).
    static std::filesystem::path defaultEntryFile(std::string_view fileName = "orvane.desktop");

    LoginItemStatus status() const override;
    void registerItem() override;
    void unregisterItem() override;

    const std::filesystem::path& entryFile() const { return entryFile_; }

private:
    std::filesystem::path entryFile_;
    std::filesystem::path program_;
    std::string name_;
};

// The Desktop Entry rules for the Exec key. formatExecLine quotes each argument that needs it
// and writes a literal "%" as "%%"; the result is the key's value before the file's own string
// escaping (escapeDesktopValue). parseExecLine reverses both steps of a value read from a file
// (after unescapeDesktopValue); none when the quoting is broken.
std::string formatExecLine(const std::vector<std::string>& arguments);
std::optional<std::vector<std::string>> parseExecLine(std::string_view value);
std::string escapeDesktopValue(std::string_view value);
std::string unescapeDesktopValue(std::string_view value);

} // namespace orvane::platform
