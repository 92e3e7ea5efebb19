#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvane::platform {

// The application's own folder for its files (the JSON stores, the host identity):
// $XDG_DATA_HOME/Orvane, or ~/.local/share/Orvane when XDG_DATA_HOME is unset or not absolute.
// Made on demand with mode 0700 (missing parents too); an existing folder open to others is
// restricted to its owner. Components take one at construction;
// tests give it a folder of their own.
class ApplicationSupportFolder {
public:
    // The user's folder (resolved now; a missing home folder is reported by path()).
    ApplicationSupportFolder();
    explicit ApplicationSupportFolder(std::filesystem::path folder);

    // The folder, made first when missing. Throws FileError with a description such as
    // "cannot create /home/u/.local/share/Orvane: Permission denied".
    std::filesystem::path path() const;
    // A file in the folder (the folder is made first).
    std::filesystem::path file(std::string_view name) const;

private:
    std::optional<std::filesystem::path> folder_;
    std::string problem_;
};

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
