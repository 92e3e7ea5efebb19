#pragma once

// Whether a folder may hold a user's private files (the paired tablets, the host's key), judged
// as ssh judges its own folder: a file is only as safe as every folder on the way to it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace orvane::platform {

// Whether the group `group` holds the user `user` and nobody else.
using SoleMemberTest = std::function<bool(gid_t group, uid_t user)>;

// The system's answer: the group has members, and each is the user, both those whose primary
// group it is (every entry of the user database with that group) and those it lists. A group
// that the databases do not know, or that holds nobody, holds others as far as anyone can tell.
bool groupHoldsOnlyUser(gid_t group, uid_t user);

// Why `folder` cannot hold private files of the user `uid`, or none when it can. It can when the
// folder belongs to that user and nobody else may change it, and the way to it leads only through
// folders of that user or of root that nobody else may change. A folder its group may change is
// changed by nobody else when that group holds only the user (a user private group, as Debian
// makes them); `soleMember` tells. A folder open to all with the sticky bit (as /tmp) is passed,
// since others can neither remove nor rename what it holds; what the path takes from it must then
// be the user's or root's like everything else. The path is followed as the system resolves it:
// symbolic links are followed, and each must be the user's or root's; ".." leads to the parent
// of the folder reached, not of the text before it. A part of the path that does not exist yet
// is no problem: it would be made in a folder that passed. Something on the path that is not a
// folder is left to whoever makes the folder. Each text begins with `folder`.
std::optional<std::string>
privateFolderProblem(const std::filesystem::path& folder, uid_t uid,
                     const SoleMemberTest& soleMember = groupHoldsOnlyUser);

// Makes `folder` with mode 0700 (its missing parents too) when privateFolderProblem finds none,
// and closes it to others' reading. Throws FileError: notPrivate with the problem, or the failure
// of making the folder.
void makePrivateFolder(const std::filesystem::path& folder, uid_t uid,
                       const SoleMemberTest& soleMember = groupHoldsOnlyUser);

} // namespace orvane::platform
