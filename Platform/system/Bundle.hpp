#pragma once

// The application's own resources: the helper programs it carries. They live in a folder named
// "resources" beside the executable (the build places them there); nothing is looked up on PATH,
// so what runs is what was installed with the application.

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane::platform {

class Bundle {
public:
    // The running executable's bundle: <folder of /proc/self/exe>/resources.
    static Bundle main();
    // A bundle over a given resources folder (tests).
    explicit Bundle(std::filesystem::path resourcesFolder);

    const std::filesystem::path& resourcesFolder() const { return resourcesFolder_; }

    // The resource of that exact name (no extension added) when it exists as a file (a symbolic
    // link to a file counts); none otherwise. A name that is not a single path component never
    // matches.
    std::optional<std::filesystem::path> resource(std::string_view name) const;

private:
    std::filesystem::path resourcesFolder_;
};

} // namespace orvane::platform
