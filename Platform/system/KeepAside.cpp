#include "Platform/system/KeepAside.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <unistd.h>

namespace orvane::platform {

std::filesystem::path keepUnreadableFile(const std::filesystem::path& path) {
    return keepFileAside(path, "unreadable");
}

std::filesystem::path keepFileAside(const std::filesystem::path& path, std::string_view tag) {
    constexpr int maxCopies = 1000;
    for (int n = 1; n <= maxCopies; ++n) {
        auto aside = path;
        aside += "." + std::string(tag);
        if (n > 1) {
            aside += "-" + std::to_string(n);
        }
        std::error_code ignored;
        if (std::filesystem::symlink_status(aside, ignored).type() !=
            std::filesystem::file_type::not_found) {
            continue;
        }
        // link() fails rather than replace an existing name; it does not follow a symbolic
        // link, so a link is kept as the link it is.
        if (::link(path.c_str(), aside.c_str()) == 0) {
            return aside;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (::rename(path.c_str(), aside.c_str()) == 0) {
            return aside;
        }
        throw std::system_error(errno, std::generic_category(),
                                "cannot keep " + path.string() + " as " + aside.string());
    }
    throw std::system_error(EEXIST, std::generic_category(),
                            "cannot keep " + path.string() + ": " + std::to_string(maxCopies) +
                                " kept copies exist already");
}

} // namespace orvane::platform
