/*
 * Exercises file handling in real temporary folders: atomic writes, bounded reads, mode
 * tightening, the private data folder, the XDG user folders, setting unreadable files aside and
 * raising the descriptor limit. Two fixtures each make a fresh folder per test and delete it
 * afterwards, so tests share no files. They do share process state, so environment variables are
 * put back by a destructor, and resource limits are changed only in a child process that exits.
 * Failures are checked by the error thrown, and for atomic writes also by listing the folder for
 * leftover temporary files.
 */
#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/DescriptorLimit.hpp"
#include "Platform/system/FileError.hpp"
#include "Platform/system/KeepAside.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/orvane-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // Every entry of the folder: nothing may be left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) {
            out.push_back(entry.path().filename().string());
        }
        // The iterator gives entries in no set order, so they are sorted to compare with a literal
        // list. Dot files are listed too, which is how a leftover hidden temporary file shows up,
        // but subfolders are not entered.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path folder;
};

// stat follows links, so a link reports the mode of its target. The mask drops the file type but
// keeps the setuid, setgid and sticky bits, so a comparison with 0600 also fails if one of those
// is set. When stat fails the test is marked as failed and goes on with mode 0 from the zeroed
// struct.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST_F(FilesTest, AtomicWriteReplacesTheFileWithTheGivenMode) {
    auto target = folder / "trusted-devices.json";
    writeFileAtomically(target, std::string_view("old"));
    writeFileAtomically(target, std::string_view("{\"devices\":[]}\n"), 0600);
    EXPECT_EQ(readTextFile(target), "{\"devices\":[]}\n");
    EXPECT_EQ(modeOf(target), 0600u);
    // Empty contents still replace the file. The mode goes back from 0600 to 0644, so each write
    // sets the mode it is given and does not carry over that of the file it replaces.
    writeFileAtomically(target, std::string_view(""), 0644);
    EXPECT_EQ(readFile(target).size(), 0u);
    EXPECT_EQ(modeOf(target), 0644u);
    EXPECT_EQ(entries(), std::vector<std::string>{"trusted-devices.json"});
}

TEST_F(FilesTest, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
    auto target = folder / "identity.pem";
    // A regular file cannot be renamed over a folder, so the write gets as far as its last step
    // and fails there. This fails for root too, which a read-only folder would not.
    fs::create_directory(target);
    std::ofstream(target / "keep") << "kept";
    try {
        writeFileAtomically(target, std::string_view("new"));
        FAIL() << "the rename over a folder must fail";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorCase(), FileError::Case::systemError);
        // rfind with position 0 matches only at the start, so this checks the prefix. The system's
        // own text after the colon is left open.
        EXPECT_EQ(error.description().rfind("cannot replace " + target.string() + ": ", 0), 0u)
            << error.description();
    }
    EXPECT_EQ(readTextFile(target / "keep"), "kept");
    EXPECT_EQ(entries(), std::vector<std::string>{"identity.pem"});
}

TEST_F(FilesTest, MissingFolderIsReportedWithTheSystemText) {
    try {
        writeFileAtomically(folder / "absent" / "file.json", std::string_view("x"));
        FAIL();
    } catch (const FileError& error) {
        EXPECT_NE(error.description().find("No such file or directory"), std::string::npos);
    }
}

TEST_F(FilesTest, WriteFailureKeepsTheOldFile) {
    // A full disk, by way of the file-size limit: the write fails half way.
    auto target = folder / "store.json";
    writeFileAtomically(target, std::string_view("old contents"));
    // Every path through this lambda ends the process, and an unprivileged process cannot raise a
    // hard limit again, so it may run only inside EXPECT_EXIT, which gives it a child of its own.
    auto run = [&] {
        // The default action of SIGXFSZ kills the process. With the signal ignored, the write
        // returns EFBIG instead, which becomes the "File too large" looked for below.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // 1 << 20 is 1 MiB against a limit of 4096 bytes, so the failure comes after some data has
        // been written. The 12 bytes of the old contents were far below the limit.
        std::string big(1 << 20, 'x');
        try {
            writeFileAtomically(target, std::string_view(big));
        } catch (const FileError& error) {
            bool fileTooLarge = error.description().find("File too large") != std::string::npos;
            bool intact = readTextFile(target) == "old contents";
            // One entry means that only store.json is left and the half-written temporary file is
            // gone.
            bool clean =
                std::distance(fs::directory_iterator(folder), fs::directory_iterator{}) == 1;
            // _Exit skips destructors and exit handlers, so the child does not run TearDown on a
            // folder that the parent still uses.
            std::_Exit(fileTooLarge && intact && clean ? 0 : 1);
        }
        // Reached only when the write did not throw. Code 2 tells that apart from 1, where it
        // threw but one of the three checks failed.
        std::_Exit(2);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FilesTest, ReadRefusesLinksSpecialFilesAndOversizedFiles) {
    auto real = folder / "real.json";
    writeFileAtomically(real, std::string_view("12345"));
    fs::create_symlink(real, folder / "link.json");
    // Nobody opens this pipe for writing, so a reader that opened it in blocking mode would hang
    // here rather than fail.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);

    // No expectation below names systemError, which is why that value can double as the sign that
    // nothing was thrown.
    auto caseOf = [](const fs::path& path, std::size_t limit = defaultReadLimit) {
        try {
            readFile(path, limit);
        } catch (const FileError& error) {
            return error.errorCase();
        }
        return FileError::Case::systemError; // not thrown: marks a failure below
    };
    // The link points at a readable regular file, so the refusal is about the link itself and not
    // about what it leads to.
    EXPECT_EQ(caseOf(folder / "link.json"), FileError::Case::notARegularFile);
    EXPECT_EQ(caseOf(folder / "fifo"), FileError::Case::notARegularFile);
    EXPECT_EQ(caseOf(folder), FileError::Case::notARegularFile);
    // The file holds 5 bytes. A limit of 4 refuses it and the limit of 5 in the last check accepts
    // it, so the limit is the largest size still allowed.
    EXPECT_EQ(caseOf(real, 4), FileError::Case::tooLarge);
    EXPECT_EQ(caseOf(folder / "missing"), FileError::Case::notFound);
    EXPECT_EQ(readTextFile(real, 5), "12345");
}

TEST_F(FilesTest, ApplicationSupportFolderIsMadeOnDemandPrivately) {
    ApplicationSupportFolder support(folder / "data" / "Orvane");
    // Building the object touches nothing on disk; the call to file() below is what creates the
    // folder.
    EXPECT_FALSE(fs::exists(folder / "data"));
    EXPECT_EQ(support.file("trusted-devices.json"),
              folder / "data" / "Orvane" / "trusted-devices.json");
    EXPECT_TRUE(fs::is_directory(folder / "data" / "Orvane"));
    EXPECT_EQ(modeOf(folder / "data" / "Orvane"), 0700u);
    // The parent made on the way is private as well, not just the last folder.
    EXPECT_EQ(modeOf(folder / "data"), 0700u);
    EXPECT_EQ(support.path(), folder / "data" / "Orvane"); // again: already there
}

TEST_F(FilesTest, ApplicationSupportFolderFoundOpenToOthersIsRestricted) {
    fs::create_directories(folder / "data" / "Orvane");
    // Set explicitly because the mode that create_directories gives depends on the umask.
    fs::permissions(folder / "data" / "Orvane", fs::perms(0755));
    ApplicationSupportFolder support(folder / "data" / "Orvane");
    EXPECT_EQ(support.path(), folder / "data" / "Orvane");
    EXPECT_EQ(modeOf(folder / "data" / "Orvane"), 0700u);
}

TEST_F(FilesTest, RestrictingAFileTakesOnlyTheBitsBeyondTheMode) {
    // The result is the found mode with the bits outside 0600 cleared: 0666 & 0600 is 0600, and
    // 0400 & 0600 is 0400. The last row is the telling one, since a plain chmod to 0600 would add
    // write permission there.
    const struct {
        mode_t found;
        mode_t expected;
    } cases[] = {{0644, 0600}, {0666, 0600}, {0600, 0600}, {0400, 0400}};
    for (const auto& each : cases) {
        // The mode is printed in decimal in a failure, so 0644 shows up as 420.
        SCOPED_TRACE(each.found);
        const auto key = folder / "key.der";
        writeFileAtomically(key, std::string_view("k"), each.found);
        restrictFileMode(key, 0600);
        EXPECT_EQ(modeOf(key), each.expected);
    }
    // The link's target exists and was accepted in the loop, so the throw is due to the link. A
    // plain chmod would follow it and change the target.
    fs::create_symlink(folder / "key.der", folder / "link.der");
    EXPECT_THROW(restrictFileMode(folder / "link.der"), FileError);
}

// A save interrupted by a crash leaves its temporary file; the next save of that file clears
// it, but not a young one (a save running at the same moment) nor another file's.
TEST_F(FilesTest, AtomicWriteRemovesStaleTemporaryFilesOfItsTarget) {
    const auto target = folder / "trusted-devices.json";
    // Only this file meets every condition for removal. The other three each miss one: young is
    // recent, otherStale belongs to defaults.json, and lookalike does not end in twelve hex
    // digits.
    const auto stale = folder / ".trusted-devices.json.tmp-0123456789ab";
    const auto young = folder / ".trusted-devices.json.tmp-ba9876543210";
    const auto otherStale = folder / ".defaults.json.tmp-0123456789ab";
    const auto lookalike = folder / ".trusted-devices.json.tmp-keep";
    for (const auto& path : {stale, young, otherStale, lookalike}) {
        std::ofstream(path) << std::string(1000, 'x');
    }
    // last_write_time takes the file clock's time, so the age is counted on that clock. The extra
    // hour puts the files clearly past the threshold.
    const auto old = fs::file_time_type::clock::now() - staleTemporaryAge - std::chrono::hours(1);
    for (const auto& path : {stale, otherStale, lookalike}) {
        fs::last_write_time(path, old);
    }
    writeFileAtomically(target, std::string_view("[]"));
    EXPECT_EQ(entries(),
              (std::vector<std::string>{".defaults.json.tmp-0123456789ab",
                                        ".trusted-devices.json.tmp-ba9876543210",
                                        ".trusted-devices.json.tmp-keep", "trusted-devices.json"}));
}

TEST_F(FilesTest, ApplicationSupportFolderUnderAFileFailsWithADescription) {
    std::ofstream(folder / "plain") << "x";
    // The constructor accepts a path that can never be made; the error comes from path(), which
    // tries to create it.
    ApplicationSupportFolder support(folder / "plain" / "Orvane");
    try {
        support.path();
        FAIL();
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorCase(), FileError::Case::notAFolder);
        // The text names both the folder that was asked for and the ancestor that blocks it.
        EXPECT_EQ(error.description(), "cannot create " + (folder / "plain" / "Orvane").string() +
                                           ": " + (folder / "plain").string() + " is not a folder");
    }
}

TEST_F(FilesTest, UserFoldersFollowTheXdgVariables) {
    // Puts one variable back when the test ends, also after a failed check. The optional keeps
    // unset apart from empty, so a variable that was not there is removed again. The value is held
    // as a copy because a later setenv may invalidate the pointer from getenv.
    struct Restore {
        std::string name;
        std::optional<std::string> value;
        ~Restore() {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    };
    auto saved = [](const char* name) {
        const char* value = std::getenv(name);
        return Restore{name, value ? std::optional<std::string>(value) : std::nullopt};
    };
    auto home = saved("HOME");
    auto data = saved("XDG_DATA_HOME");
    auto config = saved("XDG_CONFIG_HOME");
    setenv("HOME", "/home/tester", 1);
    unsetenv("XDG_DATA_HOME");
    // A relative path counts as if the variable were unset, so the config folder comes out under
    // HOME, just like the data folder whose variable really is unset.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(userDataFolder(), fs::path("/home/tester/.local/share/Orvane"));
    EXPECT_EQ(userConfigFolder(), fs::path("/home/tester/.config/Orvane"));
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    EXPECT_EQ(userDataFolder(), fs::path("/srv/data/Orvane"));
    EXPECT_EQ(userConfigFolder(), fs::path("/srv/config/Orvane"));
}

class KeepAsideTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-keep-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    // Uses a plain stream and not the reader tested above. A file that cannot be opened gives an
    // empty string, which fails against the non-empty texts expected here.
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path folder;
};

TEST_F(KeepAsideTest, KeepsEachCopyUnderTheFirstFreeNameAndLeavesTheFileInPlace) {
    auto file = folder / "store.json";
    std::ofstream(file) << "first";
    EXPECT_EQ(keepUnreadableFile(file), folder / "store.json.unreadable");
    EXPECT_EQ(read(file), "first") << "a link keeps the file where it is";

    std::ofstream(folder / "store.json.unreadable-2") << "someone else's";
    // The kept name is a link to the same file, so writing into store.json directly would change
    // the kept copy too. Removing it first gives "second" a file of its own.
    fs::remove(file);
    std::ofstream(file) << "second";
    // The plain suffix and -2 are both taken, so the search moves on to -3 and overwrites neither,
    // whoever made them.
    EXPECT_EQ(keepUnreadableFile(file), folder / "store.json.unreadable-3");
    EXPECT_EQ(read(folder / "store.json.unreadable"), "first");
    EXPECT_EQ(read(folder / "store.json.unreadable-2"), "someone else's");
    EXPECT_EQ(read(folder / "store.json.unreadable-3"), "second");

    // A symbolic link is kept as the link, not as what it points to.
    fs::remove(file);
    // The target does not exist, so following the link would find nothing to keep.
    fs::create_symlink(folder / "elsewhere", file);
    auto kept = keepUnreadableFile(file);
    EXPECT_TRUE(fs::is_symlink(kept));
    EXPECT_EQ(fs::read_symlink(kept), folder / "elsewhere");

    EXPECT_THROW(keepUnreadableFile(folder / "missing.json"), std::system_error);
}

// The limit is lowered in a child process: the test's own would otherwise stay low.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    // In this style the child is a fresh start of the test program and not just a fork of a
    // process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the soft limit drops to 64; the hard one stays, so raising it again needs no privilege.
    // With a hard limit of 4096, the call must return 4096 and getrlimit must agree. When the hard
    // limit is infinite, any value above 64 passes as long as both agree.
    EXPECT_EXIT(
        {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 64;
            if (limit.rlim_max <= 64 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                std::_Exit(0); // nothing to raise here
            }
            const std::uint64_t raised = raiseDescriptorLimit();
            ::getrlimit(RLIMIT_NOFILE, &limit);
            const bool toHard = limit.rlim_max == RLIM_INFINITY || limit.rlim_cur == limit.rlim_max;
            std::_Exit(raised == limit.rlim_cur && raised > 64 && toHard ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace orvane::platform
