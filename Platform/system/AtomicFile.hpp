#pragma once

// Whole-file writes that never leave a half-written file, and a careful whole-file read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orvane::platform {

// Writes `bytes` to `target`: a temporary file in the same folder (created exclusively with
// `mode`), all bytes written and synced, then renamed over the target and the folder synced.
// On any failure the temporary file is removed, the old target stays as it was, and FileError
// is thrown with the system's text. The folder must exist.
//
// Temporary files of the same target that a crash left behind (older than
// staleTemporaryAge) are removed first; younger ones may belong to a save still running.
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         mode_t mode = 0600);
void writeFileAtomically(const std::filesystem::path& target, std::string_view text,
                         mode_t mode = 0600);

inline constexpr std::chrono::seconds staleTemporaryAge{60};

inline constexpr std::size_t defaultReadLimit = 64 * 1024 * 1024;

// Reads a whole plain file. A symbolic link is refused (O_NOFOLLOW), and so is anything that is
// not a plain file or is larger than `maxBytes`. Throws FileError (notFound when it is absent).
std::vector<std::uint8_t> readFile(const std::filesystem::path& path,
                                   std::size_t maxBytes = defaultReadLimit);
std::string readTextFile(const std::filesystem::path& path,
                         std::size_t maxBytes = defaultReadLimit);

// Takes from a plain file every permission bit beyond `mode` (a private key found readable by
// others). A symbolic link is refused. Throws FileError.
void restrictFileMode(const std::filesystem::path& path, mode_t mode = 0600);

} // namespace orvane::platform
