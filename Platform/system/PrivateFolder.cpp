#include "Platform/system/PrivateFolder.hpp"

#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/FileError.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvane::platform {

namespace {

namespace fs = std::filesystem;

// Linux follows at most 40 links while it resolves one path.
constexpr int maxLinks = 40;

std::string userName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

// What the path meets at `where`, said of `folder`.
std::string problem(const fs::path& folder, const fs::path& where, const std::string& what) {
    if (where == folder) {
        return folder.string() + " " + what;
    }
    return folder.string() + " leads through " + where.string() + ", which " + what;
}

std::string ownerText(uid_t owner) {
    return "belongs to another user (" + userName(owner) + ")";
}

// Calls `lookup(buffer, size)` with a buffer grown until the entry fits; false when it is not
// found or the lookup fails.
template <typename Lookup> bool withRoom(Lookup lookup) {
    for (std::size_t size = 16384; size <= (std::size_t{1} << 24); size *= 4) {
        std::vector<char> buffer(size);
        const int error = lookup(buffer.data(), buffer.size());
        if (error != ERANGE) {
            return error == 0;
        }
    }
    return false;
}

void pushFront(std::deque<std::string>& parts, const fs::path& path) {
    std::vector<std::string> added;
    for (const auto& part : path.relative_path()) {
        added.push_back(part.string());
    }
    parts.insert(parts.begin(), added.begin(), added.end());
}

} // namespace

bool groupHoldsOnlyUser(gid_t group, uid_t user) {
    std::string name;
    gid_t primary = 0;
    const bool userKnown = withRoom([&](char* buffer, std::size_t size) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(user, &entry, buffer, size, &found);
        if (error == 0 && found) {
            name = found->pw_name ? found->pw_name : "";
            primary = found->pw_gid;
            return 0;
        }
        return error == 0 ? ENOENT : error;
    });
    if (!userKnown || name.empty()) {
        return false;
    }
    bool listsOthers = false;
    bool listsUser = false;
    const bool groupKnown = withRoom([&](char* buffer, std::size_t size) {
        struct group entry {};
        struct group* found = nullptr;
        const int error = ::getgrgid_r(group, &entry, buffer, size, &found);
        if (error != 0 || !found) {
            return error == 0 ? ENOENT : error;
        }
        listsOthers = listsUser = false;
        for (char** member = found->gr_mem; member && *member; ++member) {
            (name == *member ? listsUser : listsOthers) = true;
        }
        return 0;
    });
    if (!groupKnown || listsOthers || (!listsUser && primary != group)) {
        return false;
    }
    // Anyone else whose primary group it is may change what the group may change. The user
    // database is walked as a whole; the walk's position is shared by the process, hence the
    // lock.
    static std::mutex walking;
    const std::lock_guard lock(walking);
    ::setpwent();
    bool othersHaveIt = false;
    std::vector<char> buffer(16384);
    while (!othersHaveIt) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error != 0 || !found) {
            break;
        }
        othersHaveIt = found->pw_gid == group && found->pw_uid != user;
    }
    ::endpwent();
    return !othersHaveIt;
}

std::optional<std::string> privateFolderProblem(const fs::path& folder, uid_t uid,
                                                const SoleMemberTest& soleMember) {
    if (!folder.is_absolute()) {
        return folder.string() + " is not an absolute path";
    }
    const auto trusted = [uid](uid_t owner) { return owner == uid || owner == 0; };
    // Others may write in a folder open to all, or open to a group that holds anyone but the
    // user.
    const auto othersMayWrite = [uid, &soleMember](const struct stat& info) {
        if ((info.st_mode & S_IWOTH) != 0) {
            return true;
        }
        return (info.st_mode & S_IWGRP) != 0 && !(soleMember && soleMember(info.st_gid, uid));
    };
    // Others may change a folder they can write, unless it is sticky: then they may add their
    // own entries only, which the walk refuses to take.
    const auto openToOthers = [&othersMayWrite](const struct stat& info, bool last) {
        return othersMayWrite(info) && (last || (info.st_mode & S_ISVTX) == 0);
    };

    std::deque<std::string> rest;
    pushFront(rest, folder);
    fs::path current = "/";
    struct stat info {};
    if (::lstat("/", &info) != 0) {
        return folder.string() + ": cannot inspect /: " + std::strerror(errno);
    }
    if (!trusted(info.st_uid) || openToOthers(info, rest.empty())) {
        return problem(folder, "/",
                       trusted(info.st_uid) ? "can be changed by other users"
                                            : ownerText(info.st_uid));
    }
    int links = 0;
    // Whether `current` was last judged as the folder itself; a ".." at the end moves away from
    // it.
    bool judgedLast = rest.empty();
    while (!rest.empty()) {
        const std::string part = rest.front();
        rest.pop_front();
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // `current` is where the system stands: links are already followed.
            current = current.parent_path();
            judgedLast = false;
            continue;
        }
        const fs::path next = current / part;
        if (::lstat(next.c_str(), &info) != 0) {
            if (errno == ENOENT) {
                // Made later, inside a folder that passed.
                return std::nullopt;
            }
            return folder.string() + ": cannot inspect " + next.string() + ": " +
                   std::strerror(errno);
        }
        if (S_ISLNK(info.st_mode)) {
            if (!trusted(info.st_uid)) {
                return problem(folder, next,
                               "is a symbolic link of another user (" + userName(info.st_uid) +
                                   ")");
            }
            if (++links > maxLinks) {
                return folder.string() + " leads through too many symbolic links";
            }
            std::error_code error;
            const fs::path target = fs::read_symlink(next, error);
            if (error) {
                return folder.string() + ": cannot read the link " + next.string() + ": " +
                       error.message();
            }
            if (target.is_absolute()) {
                current = "/";
            }
            pushFront(rest, target);
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            // Not a folder: making the folder fails there, and says so.
            return std::nullopt;
        }
        const bool last = rest.empty();
        if (last ? info.st_uid != uid : !trusted(info.st_uid)) {
            return problem(folder, next, ownerText(info.st_uid));
        }
        if (openToOthers(info, last)) {
            return problem(folder, next, "can be changed by other users");
        }
        current = next;
        judgedLast = last;
    }
    if (!judgedLast) {
        // The path ended on "..": the folder it names is judged as the folder.
        if (::stat(current.c_str(), &info) != 0) {
            return folder.string() + ": cannot inspect " + current.string() + ": " +
                   std::strerror(errno);
        }
        if (info.st_uid != uid) {
            return problem(folder, current, ownerText(info.st_uid));
        }
        if (othersMayWrite(info)) {
            return problem(folder, current, "can be changed by other users");
        }
    }
    return std::nullopt;
}

void makePrivateFolder(const fs::path& folder, uid_t uid, const SoleMemberTest& soleMember) {
    if (auto found = privateFolderProblem(folder, uid, soleMember)) {
        throw FileError(FileError::Case::notPrivate, std::move(*found));
    }
    makeFolders(folder, 0700);
    // Again, now that every part exists: what was made is checked as what was found.
    if (auto found = privateFolderProblem(folder, uid, soleMember)) {
        throw FileError(FileError::Case::notPrivate, std::move(*found));
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & 077) != 0 &&
        ::chmod(folder.c_str(), info.st_mode & 07700) != 0) {
        throw FileError::fromErrno("cannot close " + folder.string() + " to others", errno);
    }
}

} // namespace orvane::platform
