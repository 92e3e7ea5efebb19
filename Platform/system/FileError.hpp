#pragma once

#include <exception>
#include <string>

namespace orvane::platform {

// A failure of the file helpers, with the system's text in its description.
class FileError : public std::exception {
public:
    enum class Case {
        notFound,        // the file or folder does not exist
        noHomeFolder,    // neither $HOME nor the password database names a home folder
        notAFolder,      // a path that must be a folder is something else
        notARegularFile, // reading something that is not a plain file (or is a symbolic link)
        tooLarge,        // a file is larger than the reader accepts
        notPrivate,      // a folder for private files that others could change
        systemError,     // any other failure of a system call
    };

    FileError(Case errorCase, std::string description)
        : case_(errorCase)
        , description_(std::move(description)) {}

    // "<what was done> <path>: <the system's text>"; ENOENT gives notFound.
    static FileError fromErrno(const std::string& what, int error);

    Case errorCase() const { return case_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::string description_;
};

} // namespace orvane::platform
