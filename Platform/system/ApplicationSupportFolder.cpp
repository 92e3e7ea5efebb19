/*
 * Finds the user's home, configuration and data folders, and makes folders on request. An
 * ApplicationSupportFolder settles its folder and any refusal at construction but reports them
 * later: path() throws the kept problem or refusal, and otherwise makes the folder before handing
 * it out. Constructing one therefore does not fail for want of a home folder, while path() and
 * file() can throw at each call.
 */
#include "Platform/system/ApplicationSupportFolder.hpp"

#include "Platform/system/FileError.hpp"
#include "Platform/system/PrivateFolder.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvane::platform {

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // strings lie in `buffer`; the returned path copies them before it goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    throw FileError(FileError::Case::noHomeFolder, "no home folder: HOME is not set and the user "
                                                   "has no home folder in the password database");
}

namespace {

// The XDG rule: a variable that is unset, empty or relative is ignored.
std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') {
        return std::filesystem::path(value) / "Orvane";
    }
    return homeFolder() / fallback / "Orvane";
}

} // namespace

std::filesystem::path userConfigFolder() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path userDataFolder() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

void makeFolders(const std::filesystem::path& folder, mode_t mode) {
    // Made part by part as the system resolves the path: a ".." after a link leads to the
    // parent of the link's target, which the text alone does not tell.
    std::filesystem::path partial;
    // For "/a/b" this makes "/a", then "/a/b". The root, "." and ".." are joined on but not made,
    // and neither is the empty part a trailing slash leaves.
    for (const auto& part : folder) {
        partial /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") {
            continue;
        }
        if (::mkdir(partial.c_str(), mode) == 0) {
            continue;
        }
        // Saved at once, because the stat below may overwrite errno.
        int error = errno;
        struct stat info {};
        // Trying mkdir first means that a folder another process makes meanwhile simply counts as
        // existing. stat follows links, so a link to a folder will do; for a dangling link the
        // mkdir error is thrown.
        if (error == EEXIST && ::stat(partial.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                throw FileError(FileError::Case::notAFolder, "cannot create " + folder.string() +
                                                                 ": " + partial.string() +
                                                                 " is not a folder");
            }
            continue;
        }
        throw FileError::fromErrno("cannot create " + folder.string(), error);
    }
}

ApplicationSupportFolder::ApplicationSupportFolder()
    : user_(::getuid()) {
    try {
        folder_ = userDataFolder();
        refusal_ = privateFolderProblem(*folder_, user_);
    } catch (const FileError& error) {
        problem_ = error.description();
    }
}

// `folder` has been moved from, so the check reads folder_, which is declared, and so initialised,
// before refusal_.
ApplicationSupportFolder::ApplicationSupportFolder(std::filesystem::path folder, uid_t user)
    : folder_(std::move(folder))
    , user_(user)
    , refusal_(privateFolderProblem(*folder_, user)) {}

std::filesystem::path ApplicationSupportFolder::path() const {
    if (!folder_) {
        throw FileError(FileError::Case::noHomeFolder, problem_);
    }
    if (refusal_) {
        throw FileError(FileError::Case::notPrivate, *refusal_);
    }
    makePrivateFolder(*folder_, user_);
    return *folder_;
}

std::filesystem::path ApplicationSupportFolder::file(std::string_view name) const {
    return path() / std::filesystem::path(name);
}

} // namespace orvane::platform
