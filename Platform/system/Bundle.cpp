/*
 * Locates the resources folder beside the running executable and resolves bare file names within
 * it. Failures are reported by an empty path or an empty optional.
 */
#include "Platform/system/Bundle.hpp"

#include <system_error>

namespace orvane::platform {

Bundle Bundle::main() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without /proc the folder is one that holds nothing, so every lookup finds nothing.
    if (error || executable.empty()) {
        return Bundle{std::filesystem::path{}};
    }
    return Bundle{executable.parent_path() / "resources"};
}

Bundle::Bundle(std::filesystem::path resourcesFolder)
    : resourcesFolder_(std::move(resourcesFolder)) {}

std::optional<std::filesystem::path> Bundle::resource(std::string_view name) const {
    // The checks run before the join, since appending an absolute path would replace the folder
    // and ".." would climb out of it.
    if (resourcesFolder_.empty() || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    auto candidate = resourcesFolder_ / std::filesystem::path(name);
    std::error_code error;
    // The error code overload makes an unreadable entry count as absent.
    if (!std::filesystem::is_regular_file(candidate, error)) {
        return std::nullopt;
    }
    return candidate;
}

} // namespace orvane::platform
