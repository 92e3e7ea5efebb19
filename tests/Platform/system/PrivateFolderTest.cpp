// Whether a folder may hold the user's private files: the folder and every folder on the way to
// it must be the user's (or root's, on the way) and closed to changes by others. Cases that need
// a folder of another user run as root, which can give one away with chown; the check is told
// whose folder it must be, so a made-up user stands for "this user" there.

#include "Platform/system/PrivateFolder.hpp"

#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/FileError.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-private-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        // Root stands in for the user with a uid of no one on this machine, so that root's own
        // folders count as another user's where a case says so.
        root = ::getuid() == 0;
        me = root ? 4242 : ::getuid();
        other = root ? 4343 : ::getuid() + 1;
    }
    void TearDown() override { fs::remove_all(base); }

    // A folder of `owner` with `mode` (the mode set after the owner, as chmod keeps it).
    void folder(const fs::path& path, uid_t owner, mode_t mode) const {
        fs::create_directories(path);
        give(path, owner);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    void give(const fs::path& path, uid_t owner) const {
        if (owner != ::getuid()) {
            ASSERT_TRUE(root);
            ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
        }
    }

    fs::path base;
    bool root = false;
    uid_t me = 0;
    uid_t other = 0;
};

TEST_F(PrivateFolderTest, TheFolderAndTheWayToItMustBeTheUsersAndClosedToOthers) {
    struct Case {
        const char* name;
        bool needsRoot;
        // Builds the case and returns the folder to check.
        std::function<fs::path()> build;
        // A text the problem holds (its place in the path); none when the folder may be used.
        std::optional<std::string> problem;
    };
    const fs::path data = base / "data";
    // The owner of a shared folder such as /tmp.
    const uid_t rootOrMe = root ? 0 : ::getuid();
    const fs::path shared = base / "shared";
    const std::vector<Case> cases{
        {"a folder not made yet", false, [&] { return data / "Orvane"; }, std::nullopt},
        {"the user's closed folder", false,
         [&] {
             folder(data / "Orvane", me, 0700);
             give(data, me);
             return data / "Orvane";
         },
         std::nullopt},
        {"the user's folder others may only read", false,
         [&] {
             folder(data / "Orvane", me, 0755);
             give(data, me);
             return data / "Orvane";
         },
         std::nullopt},
        {"the user's folder open to all", false,
         [&] {
             folder(data / "Orvane", me, 0777);
             give(data, me);
             return data / "Orvane";
         },
         (data / "Orvane").string() + " can be changed by other users"},
        {"the user's folder open to the group", false,
         [&] {
             folder(data / "Orvane", me, 0770);
             give(data, me);
             return data / "Orvane";
         },
         (data / "Orvane").string() + " can be changed by other users"},
        {"the user's folder in a folder open to all", false,
         [&] {
             folder(shared, me, 0777);
             folder(shared / "Orvane", me, 0700);
             return shared / "Orvane";
         },
         (shared / "Orvane").string() + " leads through " + shared.string() +
             ", which can be changed by other users"},
        {"the user's folder in a shared folder with the sticky bit", false,
         [&] {
             folder(shared, rootOrMe, 01777);
             folder(shared / "Orvane", me, 0700);
             return shared / "Orvane";
         },
         std::nullopt},
        {"nothing yet in a shared folder with the sticky bit", false,
         [&] {
             folder(shared, rootOrMe, 01777);
             return shared / "Orvane";
         },
         std::nullopt},
        {"another user's folder made first in a shared folder with the sticky bit", true,
         [&] {
             folder(shared, rootOrMe, 01777);
             folder(shared / "Orvane", other, 0755);
             std::ofstream(shared / "Orvane" / "trusted-devices.json") << "[]";
             return shared / "Orvane";
         },
         (shared / "Orvane").string() + " belongs to another user"},
        {"a folder in another user's folder", true,
         [&] {
             folder(base / "theirs", other, 0755);
             return base / "theirs" / "Orvane";
         },
         (base / "theirs" / "Orvane").string() + " leads through " + (base / "theirs").string() +
             ", which belongs to another user"},
        {"another user's link in a shared folder with the sticky bit", true,
         [&] {
             folder(shared, rootOrMe, 01777);
             folder(data / "Orvane", me, 0700);
             give(data, me);
             fs::create_directory_symlink(data, shared / "link");
             give(shared / "link", other);
             return shared / "link" / "Orvane";
         },
         (shared / "link" / "Orvane").string() + " leads through " + (shared / "link").string() +
             ", which is a symbolic link of another user"},
        {"the user's link to the user's folder elsewhere", false,
         [&] {
             folder(data / "Orvane", me, 0700);
             give(data, me);
             folder(base / "home", me, 0700);
             fs::create_directory_symlink(data, base / "home" / "share");
             give(base / "home" / "share", me);
             return base / "home" / "share" / "Orvane";
         },
         std::nullopt},
        {"the user's link to another user's folder", true,
         [&] {
             folder(base / "theirs" / "Orvane", other, 0700);
             folder(base / "home", me, 0700);
             fs::create_directory_symlink(base / "theirs", base / "home" / "share");
             give(base / "home" / "share", me);
             return base / "home" / "share" / "Orvane";
         },
         (base / "home" / "share" / "Orvane").string() + " leads through " +
             (base / "theirs" / "Orvane").string() + ", which belongs to another user"},
        {"a file on the way (left to whoever makes the folder)", false,
         [&] {
             std::ofstream(base / "plain") << "x";
             return base / "plain" / "Orvane";
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        fs::create_directory(base);
        if (c.needsRoot && !root) {
            continue; // reported below
        }
        const fs::path checked = c.build();
        // Every group here holds someone else: the group's own cases are below.
        const auto found = privateFolderProblem(checked, me, [](gid_t, uid_t) { return false; });
        if (!c.problem) {
            EXPECT_EQ(found, std::nullopt);
        } else {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->rfind(*c.problem, 0), 0u) << *found;
        }
    }
    if (!root) {
        GTEST_SKIP() << "the folders of another user need root to be made; their cases were not "
                        "run";
    }
}

// The folder is made closed; a folder the user may use is closed to others' reading as well; one
// that others could change is neither used nor changed, and its refusal is kept by every copy.
TEST_F(PrivateFolderTest, TheApplicationFolderIsMadePrivatelyOrRefused) {
    const uid_t self = ::getuid();
    makePrivateFolder(base / "made" / "Orvane", self);
    struct stat info {};
    ASSERT_EQ(::stat((base / "made" / "Orvane").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    fs::create_directories(base / "read" / "Orvane");
    ::chmod((base / "read" / "Orvane").c_str(), 0755);
    makePrivateFolder(base / "read" / "Orvane", self);
    ASSERT_EQ(::stat((base / "read" / "Orvane").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    fs::create_directories(base / "open" / "Orvane");
    ::chmod((base / "open").c_str(), 0777);
    std::ofstream(base / "open" / "Orvane" / "trusted-devices.json") << "[planted]";
    const ApplicationSupportFolder support(base / "open" / "Orvane", self);
    ASSERT_TRUE(support.refusal().has_value());
    const ApplicationSupportFolder copy = support;
    for (const ApplicationSupportFolder* each : {&support, &copy}) {
        try {
            static_cast<void>(each->file("trusted-devices.json"));
            ADD_FAILURE() << "a folder others can change was handed out";
        } catch (const FileError& error) {
            EXPECT_EQ(error.errorCase(), FileError::Case::notPrivate);
            EXPECT_EQ(error.description(), *support.refusal());
        }
    }
    EXPECT_THROW(makePrivateFolder(base / "open" / "Orvane", self), FileError);
    // Mending the folder later does not make this run trust what it refused.
    ::chmod((base / "open").c_str(), 0700);
    EXPECT_THROW(static_cast<void>(support.path()), FileError);
    EXPECT_EQ(ApplicationSupportFolder(base / "open" / "Orvane", self).refusal(), std::nullopt);
}

// The path is judged where the system leads it: a ".." after a link goes to the parent of the
// link's target, so "home/link/../share" with the link into another tree is that tree's "share",
// which the stores would open, and which is also where the folder is made.
TEST_F(PrivateFolderTest, ThePathIsJudgedAsTheSystemResolvesIt) {
    struct Case {
        const char* name;
        bool needsRoot;
        // Builds the tree the link leads into and returns its root.
        std::function<fs::path()> tree;
        // What the problem says; none when the folder may be used.
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases{
        {"a link into a tree others can change", false,
         [&] {
             folder(base / "open" / "inner", me, 0700);
             folder(base / "open" / "share", me, 0700);
             give(base / "open", me);
             ::chmod((base / "open").c_str(), 0777);
             return base / "open";
         },
         "leads through " + (base / "open").string() + ", which can be changed by other users"},
        {"a link into another user's tree", true,
         [&] {
             folder(base / "theirs" / "inner", other, 0755);
             folder(base / "theirs" / "share", other, 0755);
             give(base / "theirs", other);
             return base / "theirs";
         },
         "leads through " + (base / "theirs").string() + ", which belongs to another user"},
        {"a link into the user's own tree", false,
         [&] {
             folder(base / "data" / "inner", me, 0700);
             folder(base / "data" / "share", me, 0700);
             give(base / "data", me);
             return base / "data";
         },
         std::nullopt},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        fs::create_directory(base);
        if (c.needsRoot && !root) {
            skipped = true;
            continue;
        }
        const fs::path tree = c.tree();
        folder(base / "home" / "share", me, 0700);
        give(base / "home", me);
        fs::create_directory_symlink(tree / "inner", base / "home" / "link");
        give(base / "home" / "link", me);
        const fs::path checked = base / "home" / "link" / ".." / "share" / "Orvane";
        const auto found = privateFolderProblem(checked, me);
        if (c.problem) {
            ASSERT_TRUE(found.has_value());
            EXPECT_NE(found->find(*c.problem), std::string::npos) << *found;
            EXPECT_EQ(found->rfind(checked.string(), 0), 0u) << *found;
            continue;
        }
        EXPECT_EQ(found, std::nullopt);
        makeFolders(checked);
        EXPECT_TRUE(fs::is_directory(tree / "share" / "Orvane"));
        EXPECT_FALSE(fs::exists(base / "home" / "share" / "Orvane"));
    }
    if (skipped) {
        GTEST_SKIP() << "another user's folders need root to be made; their cases were not run";
    }
}

// A folder its group may change is the user's alone when that group holds only the user (a user
// private group, where ~/.local is often 0775); it is refused when the group holds anyone else,
// and a group cannot make right what is open to all. The folder itself is closed once used.
TEST_F(PrivateFolderTest, AGroupThatHoldsOnlyTheUserIsTheUsersOwn) {
    const gid_t group = ::getgid();
    struct Case {
        const char* name;
        mode_t way;
        mode_t last;
        bool soleMember;
        std::optional<std::string> problem;
    };
    const fs::path way = base / "home" / ".local";
    const fs::path last = way / "Orvane";
    const Case cases[] = {
        {"a way its private group may change", 0775, 0700, true, std::nullopt},
        {"a way a shared group may change", 0775, 0700, false,
         way.string() + ", which can be changed by other users"},
        {"a way open to all, whatever the group", 0777, 0700, true,
         way.string() + ", which can be changed by other users"},
        {"the folder its private group may change", 0755, 0770, true, std::nullopt},
        {"the folder a shared group may change", 0755, 0770, false,
         last.string() + " can be changed by other users"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        fs::create_directory(base);
        folder(base / "home", me, 0700);
        folder(way, me, c.way);
        folder(last, me, c.last);
        ASSERT_EQ(::lchown(way.c_str(), static_cast<uid_t>(-1), group), 0);
        ASSERT_EQ(::lchown(last.c_str(), static_cast<uid_t>(-1), group), 0);
        const SoleMemberTest soleMember = [&c, group, this](gid_t asked, uid_t user) {
            EXPECT_EQ(user, me);
            return c.soleMember && asked == group;
        };
        const auto found = privateFolderProblem(last, me, soleMember);
        if (c.problem) {
            ASSERT_TRUE(found.has_value());
            EXPECT_NE(found->find(*c.problem), std::string::npos) << *found;
            continue;
        }
        EXPECT_EQ(found, std::nullopt);
        makePrivateFolder(last, me, soleMember);
        struct stat info {};
        ASSERT_EQ(::stat(last.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

// The system's answer, against the account files themselves: root's group holds root alone when
// no other account has it as its primary group and it lists nobody else; a group no database
// knows, or one the user is not in, holds others as far as anyone can tell.
TEST(GroupMembers, AGroupHoldsOnlyTheUserWhenTheDatabasesSaySo) {
    const auto lines = [](const char* file) {
        std::ifstream in(file);
        std::vector<std::vector<std::string>> rows;
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::stringstream parts(line);
            for (std::string field; std::getline(parts, field, ':');) {
                fields.push_back(field);
            }
            if (line.ends_with(':')) {
                fields.emplace_back();
            }
            rows.push_back(fields);
        }
        return rows;
    };
    bool rootAlone = true;
    for (const auto& account : lines("/etc/passwd")) {
        if (account.size() > 3 && account[3] == "0" && account[2] != "0") {
            rootAlone = false;
        }
    }
    for (const auto& group : lines("/etc/group")) {
        if (group.size() > 3 && group[2] == "0" && !group[3].empty() && group[3] != "root") {
            rootAlone = false;
        }
    }
    EXPECT_EQ(groupHoldsOnlyUser(0, 0), rootAlone);
    EXPECT_FALSE(groupHoldsOnlyUser(0, 65534));
    EXPECT_FALSE(groupHoldsOnlyUser(4'000'000'000U, 0));
}

} // namespace
} // namespace orvane::platform
