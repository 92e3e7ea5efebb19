/*
 * Replaces files in one step and reads them back within a size limit. A save first clears old
 * leftovers of the same target, then writes a randomly named temporary file beside it, syncs and
 * closes that, and renames it over the target, so a failure before the rename leaves the old
 * contents in place. Reading and restricting open the file first and then inspect the open
 * descriptor, so the checks hold for the very file that is used. System failures are thrown as
 * FileError, except in the clearing of leftovers and the final sync of the folder, which are best
 * effort.
 */
#include "Platform/system/AtomicFile.hpp"

#include "Platform/system/FileError.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::platform {

namespace {

// Owns one open descriptor and closes it on every way out, exceptions included. It is not
// copyable, since two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result (a delayed write error can surface here).
    int close() {
        int result = ::close(fd_);
        // Forgotten even when close failed: Linux has released the number by then, and another
        // thread may already have it for a file of its own.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

std::string randomSuffix() {
    // One generator per thread, so no lock is needed.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    auto value = generator();
    // Twelve digits of 4 bits use the low 48 bits of the value, lowest digit first.
    // isTemporaryName expects the same length and digits; change them together, or leftovers are
    // no longer recognised.
    for (int i = 0; i < 12; ++i) {
        out += digits[value & 0xF];
        value >>= 4;
    }
    return out;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileError::fromErrno("cannot write " + path, errno);
        }
        // write may take fewer bytes than asked for; the loop goes on with the rest.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::string temporaryPrefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + ".tmp-";
}

// For the target "a.json" the prefix is ".a.json.tmp-", 12 characters, so a match has 24, as
// ".a.json.tmp-0123456789ab" does. The exact length and the digit test keep other files with that
// beginning from being removed.
bool isTemporaryName(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 12) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A save interrupted by a crash leaves its temporary file; nothing else would ever remove it.
void removeStaleTemporaries(const std::filesystem::path& folder,
                            const std::filesystem::path& target) {
    const std::string prefix = temporaryPrefix(target);
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        return; // the write itself reports what is wrong with the folder
    }
    const auto now = std::filesystem::file_time_type::clock::now();
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            return;
        }
        const auto& path = it->path();
        // is_regular_file follows links, so a link to a plain file has to be ruled out separately.
        if (!isTemporaryName(path.filename().string(), prefix) || !it->is_regular_file(error) ||
            it->is_symlink(error)) {
            continue;
        }
        const auto modified = std::filesystem::last_write_time(path, error);
        // The age spares the temporary file of a save still running elsewhere. A file whose time
        // cannot be read, or lies in the future, is kept.
        if (!error && now - modified > staleTemporaryAge) {
            std::filesystem::remove(path, error);
        }
    }
}

} // namespace

void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         mode_t mode) {
    // A bare file name has no parent path; "." stands for the current folder then. The temporary
    // file must share the target's folder because rename does not work across file systems.
    auto folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    removeStaleTemporaries(folder, target);
    std::filesystem::path temporary;
    int fd = -1;
    // Only a name already taken is worth another try; other errors end the loop at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string name = temporaryPrefix(target);
        name += randomSuffix();
        temporary = folder / name;
        // O_EXCL makes the open fail if the name exists, even as a link, so nobody else's file is
        // written to.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) {
            throw FileError::fromErrno("cannot create a temporary file in " + folder.string(),
                                       errno);
        }
    }
    if (fd < 0) {
        throw FileError(FileError::Case::systemError, "cannot create a temporary file in " +
                                                          folder.string() + ": too many attempts");
    }
    FileDescriptor file(fd);
    try {
        // The umask may have taken bits away; the file gets exactly the mode asked for.
        if (::fchmod(file.get(), mode) != 0) {
            throw FileError::fromErrno("cannot set the mode of " + temporary.string(), errno);
        }
        writeAll(file.get(), bytes.data(), bytes.size(), temporary.string());
        // Synced before the rename: otherwise a crash could leave the target's name on a file
        // whose contents never reached the disk.
        if (::fsync(file.get()) != 0) {
            throw FileError::fromErrno("cannot sync " + temporary.string(), errno);
        }
        // Closed here and not left to the destructor, which could not report an error; the target
        // is still untouched.
        if (file.close() != 0) {
            throw FileError::fromErrno("cannot close " + temporary.string(), errno);
        }
        // Readers find either the old file or the new one, never a part. If the target is a
        // symbolic link, the link itself is replaced, not the file it leads to.
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            throw FileError::fromErrno("cannot replace " + target.string(), errno);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The new file is in place; syncing the folder makes the rename durable. Some file systems
    // refuse to sync a folder, which changes nothing about the write itself.
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view text, mode_t mode) {
    writeFileAtomically(target,
                        std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        mode);
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO must not hang; it is refused below as not a plain file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // O_NOFOLLOW concerns the last part of the path; links among its parent folders are followed.
    if (fd < 0) {
        if (errno == ELOOP) {
            throw FileError(FileError::Case::notARegularFile,
                            "cannot read " + path.string() + ": it is a symbolic link");
        }
        throw FileError::fromErrno("cannot open " + path.string(), errno);
    }
    FileDescriptor file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        throw FileError::fromErrno("cannot inspect " + path.string(), errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw FileError(FileError::Case::notARegularFile,
                        "cannot read " + path.string() + ": not a plain file");
    }
    // A file of exactly maxBytes is accepted. Checking before the reserve below keeps a huge file
    // from claiming memory.
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
        throw FileError(FileError::Case::tooLarge, "cannot read " + path.string() +
                                                       ": larger than " + std::to_string(maxBytes) +
                                                       " bytes");
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileError::fromErrno("cannot read " + path.string(), errno);
        }
        if (got == 0) {
            break;
        }
        // The file may have grown since fstat, so the limit is applied again to what is really
        // read: with a limit of 100 and 80 bytes at fstat, a read that brings 120 is refused.
        if (bytes.size() + static_cast<std::size_t>(got) > maxBytes) {
            throw FileError(FileError::Case::tooLarge, "cannot read " + path.string() +
                                                           ": larger than " +
                                                           std::to_string(maxBytes) + " bytes");
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

std::string readTextFile(const std::filesystem::path& path, std::size_t maxBytes) {
    auto bytes = readFile(path, maxBytes);
    return std::string(bytes.begin(), bytes.end());
}

// Only takes permissions away. The file is opened for reading, so one the user may not read fails
// here.
void restrictFileMode(const std::filesystem::path& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        throw FileError::fromErrno("cannot open " + path.string(), errno);
    }
    FileDescriptor file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        throw FileError::fromErrno("cannot inspect " + path.string(), errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw FileError(FileError::Case::notARegularFile,
                        "cannot restrict " + path.string() + ": not a plain file");
    }
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky.
    const mode_t current = info.st_mode & 07777;
    // With mode 0600, a file at 0644 has 0044 too many and becomes 0600; one at 0400 has nothing
    // to lose and stays 0400, without an fchmod.
    if ((current & ~mode) != 0 && ::fchmod(file.get(), current & mode) != 0) {
        throw FileError::fromErrno("cannot restrict " + path.string(), errno);
    }
}

} // namespace orvane::platform
