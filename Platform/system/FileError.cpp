/*
 * Turns an errno value into a FileError, setting a missing file apart from other system failures.
 */
#include "Platform/system/FileError.hpp"

#include <cerrno>
#include <cstring>

namespace orvane::platform {

FileError FileError::fromErrno(const std::string& what, int error) {
    return FileError(error == ENOENT ? Case::notFound : Case::systemError,
                     what + ": " + std::strerror(error));
}

} // namespace orvane::platform
