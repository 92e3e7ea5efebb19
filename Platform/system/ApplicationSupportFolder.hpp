#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace orvane::platform {

// The application's own folder for its files (the JSON stores, the host identity):
// $XDG_DATA_HOME/Orvane, or ~/.local/share/Orvane when XDG_DATA_HOME is unset or not absolute.
// Whether the folder is used is decided when this is made, and every copy keeps that decision:
// a folder that is not the user's own and closed to others (privateFolderProblem) is refused,
// so that nobody else's files are ever taken for the user's. A folder that is used is made on
// demand with mode 0700 (missing parents too), checked again each time it is asked for, and
// closed to others' reading when found open. Components take one at construction; tests give
// it a folder of their own.
class ApplicationSupportFolder {
public:
    // The user's folder (resolved now; a missing home folder is reported by path()).
    ApplicationSupportFolder();
    // `user`: whose own the folder must be.
    explicit ApplicationSupportFolder(std::filesystem::path folder, uid_t user = ::getuid());

    // The folder, made first when missing. Throws FileError with a description such as
    // "cannot create /home/u/.local/share/Orvane: Permission denied", or notPrivate with the
    // refusal.
    std::filesystem::path path() const;
    // A file in the folder (the folder is made first).
    std::filesystem::path file(std::string_view name) const;

    // Why the folder is not used, beginning with its path; none when it is.
    const std::optional<std::string>& refusal() const { return refusal_; }

private:
    std::optional<std::filesystem::path> folder_;
    std::string problem_;
    uid_t user_;
    std::optional<std::string> refusal_;
};

// $HOME, or the user database's home folder when HOME is unset or not absolute. Throws
// FileError (noHomeFolder).
std::filesystem::path homeFolder();
// $XDG_CONFIG_HOME/Orvane, or ~/.config/Orvane: where the user defaults live. Not made here.
// Throws FileError (noHomeFolder).
std::filesystem::path userConfigFolder();
// $XDG_DATA_HOME/Orvane, or ~/.local/share/Orvane. Not made here. Throws FileError
// (noHomeFolder).
std::filesystem::path userDataFolder();

// Makes `folder` and its missing parents with `mode`; an existing folder is left as it is.
// Throws FileError.
void makeFolders(const std::filesystem::path& folder, mode_t mode = 0700);

} // namespace orvane::platform
