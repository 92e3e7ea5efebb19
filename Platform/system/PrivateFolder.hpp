#pragma once

// Whether a folder may hold a user's private files (the paired tablets, the host's key), judged
// as ssh judges its own folder: a file is only as safe as every folder on the way to it.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace orvane::platform {

// Why `folder` cannot hold private files of the user `uid`, or none when it can. It can when the
// folder belongs to that user and nobody else may change it, and the way to it leads only through
// folders of that user or of root that nobody else may change. A folder open to all with the
// sticky bit (as /tmp) is passed, since others can neither remove nor rename what it holds; what
// the path takes from it must then be the user's or root's like everything else. Symbolic links
// are followed, and each must be the user's or root's. A part of the path that does not exist yet
// is no problem: it would be made in a folder that passed. Something on the path that is not a
// folder is left to whoever makes the folder. Each text begins with `folder`.
std::optional<std::string> privateFolderProblem(const std::filesystem::path& folder, uid_t uid);

// Makes `folder` with mode 0700 (its missing parents too) when privateFolderProblem finds none,
// and closes it to others' reading. Throws FileError: notPrivate with the problem, or the failure
// of making the folder.
void makePrivateFolder(const std::filesystem::path& folder, uid_t uid);

} // namespace orvane::platform
