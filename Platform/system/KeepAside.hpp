#pragma once

#include <filesystem>
#include <string_view>

namespace orvane::platform {

// Keeps the file at `path` beside it before it is overwritten, so that a store that could not
// read its file never destroys it: the first free name of "<name>.unreadable",
// "<name>.unreadable-2", "<name>.unreadable-3", ... An earlier kept copy is never replaced.
// The file stays in place where it can (a hard link); otherwise (a folder, a file system
// without links) it is moved. Returns the kept copy's path. Throws std::system_error.
std::filesystem::path keepUnreadableFile(const std::filesystem::path& path);

// The same under another tag: "<name>.<tag>", "<name>.<tag>-2", ...
std::filesystem::path keepFileAside(const std::filesystem::path& path, std::string_view tag);

} // namespace orvane::platform
