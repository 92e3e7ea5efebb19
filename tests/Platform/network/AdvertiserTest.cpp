/*
 * Checks how a service is announced on the network and which computer name is chosen. The
 * recording advertiser stands in for a daemon and keeps its calls for comparison, while the Avahi
 * one is run for real and must cope when no daemon answers. The computer name is read from a small
 * settings file, with the system's host name as the fallback.
 */
#include "Platform/network/AvahiServiceAdvertiser.hpp"
#include "Platform/network/RecordingServiceAdvertiser.hpp"
#include "Platform/system/Log.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

TEST(RecordingServiceAdvertiser, KeepsTheRegistrationInForceAndEveryCall) {
    RecordingServiceAdvertiser advertiser;
    advertiser.advertise("Studio", "_orvane._tcp", 9000);
    advertiser.withdraw();
    advertiser.advertise("Studio", "_orvane._tcp", 9001);
    using Registration = RecordingServiceAdvertiser::Registration;
    EXPECT_EQ(advertiser.current(), (Registration{"Studio", "_orvane._tcp", 9001}));
    // An empty optional in the list marks a withdrawal, so one list shows the order of both kinds
    // of call.
    EXPECT_EQ(advertiser.calls(), (std::vector<std::optional<Registration>>{
                                      Registration{"Studio", "_orvane._tcp", 9000}, std::nullopt,
                                      Registration{"Studio", "_orvane._tcp", 9001}}));
}

TEST(AvahiServiceAdvertiser, WithoutADaemonLogsOneLineAndCarriesOn) {
    LogCapture capture;
    {
        // The inner scope destroys the advertiser before the log is read, so anything its
        // destructor logs counts towards the single line.
        AvahiServiceAdvertiser advertiser;
        advertiser.advertise("Studio", "_orvane._tcp", 9000);
        advertiser.withdraw();
        advertiser.withdraw();
    }
    const auto lines = capture.messages("VideoStreamServer");
    // rfind with position 0 tests for a prefix. No line, or one that reports advertising, means
    // the case without a daemon cannot be tested on this machine.
    if (lines.empty() || lines.front().rfind("advertising", 0) == 0) {
        GTEST_SKIP() << "an Avahi daemon answers here";
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().rfind("service advertisement unavailable: ", 0), 0u) << lines.front();
    EXPECT_EQ(capture.entries().front().level, LogLevel::info);
}

TEST(ComputerName, ThePrettyHostNameWinsOverTheHostName) {
    char host[256] = {};
    // One byte is held back because a name that is cut short may come without its ending zero.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // The process id keeps test runs at the same time from sharing the file.
    const auto file =
        std::filesystem::temp_directory_path() / ("machine-info-" + std::to_string(::getpid()));
    struct Case {
        const char* contents;
        std::string expected;
    };
    // Backslash escapes are resolved in double quotes and kept literally in single quotes. An
    // empty value counts like a missing one and gives the host name.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Jane’s Studio\"\nICON_NAME=computer\n", "Jane’s Studio"},
        {"ICON_NAME=computer\nPRETTY_HOSTNAME='Back\\slash \"quoted\"'\n",
         "Back\\slash \"quoted\""},
        {"PRETTY_HOSTNAME=\"A \\\"B\\\" \\\\ C\"\n", "A \"B\" \\ C"},
        {"PRETTY_HOSTNAME=Plain\n", "Plain"},
        {"PRETTY_HOSTNAME=\nCHASSIS=laptop\n", host},
        {"", host},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        // The temporary stream closes at the end of the statement, so the contents are on file
        // before the name is read. Opening it also clears the previous case.
        std::ofstream(file) << c.contents;
        EXPECT_EQ(computerName(file), c.expected);
    }
    std::filesystem::remove(file);
    EXPECT_EQ(computerName(file), host);
}

} // namespace
} // namespace orvane::platform
