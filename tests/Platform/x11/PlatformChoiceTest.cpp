/*
 * Feeds launch arguments, DISPLAY names and connection probes to the platform choice and compares
 * the returned kind, display name and reason, along with the log lines written on the way. The
 * early cases pass lambdas as probes, so they need no server. The later ones leave the probe out
 * and go through a real connection attempt: to an Xvfb server, to a name nobody serves, to a
 * socket that never replies, and to servers started with extensions switched off. A LogCapture has
 * to exist before the choices whose messages it is asked for.
 */
#include "Platform/PlatformChoice.hpp"

#include "Platform/displays/X11Connection.hpp"
#include "Platform/system/Log.hpp"
#include "tests/support/TestXServer.hpp"

#include <cstddef>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

using ::testing::ElementsAre;

TEST(PlatformChoice, ReadsTheLaunchOption) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<PlatformPreference> preference;
    };
    // When the option is repeated the last one wins: x11 followed by auto gives automatic. An
    // unknown value gives no preference at all rather than falling back to automatic.
    const Case cases[] = {
        {{}, PlatformPreference::automatic},
        {{"--verbose"}, PlatformPreference::automatic},
        {{"--platform=x11"}, PlatformPreference::x11},
        {{"--platform=simulated"}, PlatformPreference::simulated},
        {{"--platform=x11", "--platform=auto"}, PlatformPreference::automatic},
        {{"--platform=wayland"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string bad;
        EXPECT_EQ(platformPreferenceFromArguments(c.arguments, &bad), c.preference)
            << ::testing::PrintToString(c.arguments);
        // On failure only the part after the equals sign is handed back, so "--platform=wayland"
        // yields "wayland". The string is new in each round, so a value left from an earlier case
        // cannot satisfy this.
        EXPECT_EQ(bad, c.preference ? "" : "wayland");
    }
}

// The simulated platform only where no X server is named or where it is asked for: a server that
// DISPLAY names and that cannot be used ends the launch as a forced one does, with the reason.
TEST(PlatformChoice, TakesTheNamedXServerOrEndsTheLaunchAndSaysWhy) {
    const DisplayProbe opens = [](const std::string&, std::string*) { return true; };
    const DisplayProbe refuses = [](const std::string&, std::string* why) {
        *why = "cannot open X display :7";
        return false;
    };
    // Fails without touching the reason string. The expected text is the same as for the probe
    // that does give one, so the choice has to build it from the display name.
    const DisplayProbe silent = [](const std::string&, std::string*) { return false; };
    int probed = 0;
    // Counts its calls, to show that asking for the simulated platform leaves the server alone.
    const DisplayProbe counted = [&probed](const std::string&, std::string*) {
        ++probed;
        return true;
    };
    const PlatformChoice unusable{PlatformKind::x11, ":7", "cannot open X display :7"};
    LogCapture capture;
    EXPECT_EQ(choosePlatform(PlatformPreference::automatic, ":7", opens),
              (PlatformChoice{PlatformKind::x11, ":7", std::nullopt}));
    EXPECT_EQ(choosePlatform(PlatformPreference::automatic, ":7", refuses), unusable);
    // A probe that gives no reason still gets one.
    EXPECT_EQ(choosePlatform(PlatformPreference::automatic, ":7", silent), unusable);
    // A null DISPLAY and an empty one count alike as no server named, even with a probe that would
    // succeed.
    EXPECT_EQ(choosePlatform(PlatformPreference::automatic, nullptr, opens), PlatformChoice{});
    EXPECT_EQ(choosePlatform(PlatformPreference::automatic, "", opens), PlatformChoice{});
    EXPECT_EQ(choosePlatform(PlatformPreference::simulated, ":7", counted), PlatformChoice{});
    EXPECT_EQ(probed, 0);
    EXPECT_EQ(choosePlatform(PlatformPreference::x11, ":7", refuses), unusable);
    // Forcing X11 without a DISPLAY still yields the x11 kind, with an empty name and a reason;
    // the reason is what tells an unusable choice from a usable one.
    EXPECT_EQ(choosePlatform(PlatformPreference::x11, nullptr, opens),
              (PlatformChoice{PlatformKind::x11, "", "DISPLAY is not set"}));
    const std::string named = "DISPLAY names the X server :7, but cannot open X display :7 "
                              "(--platform=simulated serves without a screen)";
    // One message per choice, eight in all and in call order. The line built above appears twice,
    // for the probe that refuses and for the silent one. The same failure is worded differently
    // when X11 was forced, without the hint about the simulated platform.
    EXPECT_THAT(capture.messages("Platform"),
                ElementsAre("using the X11 platform on display :7", named, named,
                            "using the simulated platform: DISPLAY is not set",
                            "using the simulated platform: DISPLAY is not set",
                            "using the simulated platform (asked for at launch)",
                            "the X11 platform was asked for at launch, but cannot open X "
                            "display :7",
                            "the X11 platform was asked for at launch, but DISPLAY is not set"));
}

TEST(PlatformChoice, OpensARealServer) {
    auto server = orvane::testing::TestXServer::start(orvane::testing::TestXServer::Kind::xvfb);
    if (!server) {
        GTEST_SKIP() << "no X server: " << orvane::testing::TestXServer::lastFailure();
    }
    EXPECT_EQ(choosePlatform(PlatformPreference::automatic, server->displayName().c_str()).kind,
              PlatformKind::x11);
    // No server behind the name: the launch cannot go on.
    EXPECT_EQ(choosePlatform(PlatformPreference::automatic, ":4093"),
              (PlatformChoice{PlatformKind::x11, ":4093", "cannot open X display :4093"}));
}

// A display that accepts connections and never answers: an abstract X socket nobody serves,
// which xcb tries first.
class SilentDisplay {
public:
    // Tries display numbers in steps of 7 from one derived from the process id, so test processes
    // running at once mostly begin apart: process 12345 starts at 4345, then tries 4352. A number
    // already taken makes bind fail and the loop moves on. If none below 6000 is free, the name
    // stays empty, which the test checks first.
    SilentDisplay() {
        for (int number = 4000 + ::getpid() % 1000; number < 6000 && fd_ < 0; number += 7) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            // The first byte of sun_path stays zero, which on Linux puts the name in the abstract
            // namespace: no file is created, and the name goes when the socket is closed.
            std::memcpy(address.sun_path + 1, path.data(), path.size());
            // In an abstract name trailing zeros count as part of it, so the length must cover
            // just the zero byte and the path. For number 4345 that is 1 + 20 bytes after the
            // offset of sun_path.
            const auto length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            // Listening without ever accepting is enough: the kernel completes the connection from
            // the backlog, and the client then waits for a setup reply that does not come.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(fd, 4) == 0) {
                fd_ = fd;
                name_ = ":" + std::to_string(number);
            } else {
                ::close(fd);
            }
        }
    }
    ~SilentDisplay() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The object owns the descriptor; a copy would close it a second time.
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;
    const std::string& name() const { return name_; }

private:
    int fd_ = -1;
    std::string name_;
};

TEST(PlatformChoice, ADisplayThatNeverAnswersEndsTheLaunchInTime) {
    SilentDisplay silent;
    ASSERT_FALSE(silent.name().empty());
    std::string why;
    // A short limit passed directly checks the timeout and its wording quickly. The choice below
    // takes no limit, so it waits out the 5 seconds its own probe allows.
    EXPECT_EQ(X11Connection::open(silent.name(), &why, std::chrono::milliseconds(200)), nullptr);
    EXPECT_EQ(why, "X display " + silent.name() + " did not answer within 0.2 seconds");

    const std::string late = "X display " + silent.name() + " did not answer within 5.0 seconds";
    LogCapture capture;
    EXPECT_EQ(choosePlatform(PlatformPreference::automatic, silent.name().c_str()),
              (PlatformChoice{PlatformKind::x11, silent.name(), late}));
    EXPECT_THAT(capture.messages("Platform"),
                ElementsAre("DISPLAY names the X server " + silent.name() + ", but " + late +
                            " (--platform=simulated serves without a screen)"));
}

TEST(PlatformChoice, AServerWithoutAnExtensionTheHostNeedsIsNamedAndEndsTheLaunch) {
    struct Case {
        std::vector<std::string> without;
        std::string why;
    };
    const Case cases[] = {
        {{"RANDR"}, "offers no RandR 1.3 extension"},
        {{"DAMAGE"}, "offers no DAMAGE extension"},
        {{"XFIXES"}, "offers no XFIXES extension"},
        {{"DAMAGE", "XFIXES"}, "offers no DAMAGE and XFIXES extensions"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so extensions switched off for one server do not carry over to
        // the next. DAMAGE and XFIXES together become "-extension DAMAGE -extension XFIXES".
        orvane::testing::TestXServer::Options options;
        for (const auto& extension : c.without) {
            options.extraArguments.insert(options.extraArguments.end(), {"-extension", extension});
        }
        auto server =
            orvane::testing::TestXServer::start(orvane::testing::TestXServer::Kind::xvfb, options);
        if (!server) {
            GTEST_SKIP() << "no X server: " << orvane::testing::TestXServer::lastFailure();
        }
        const std::string why = "the X server " + server->displayName() + " " + c.why;
        // A capture per case keeps the expected list to the two choices made against this server.
        LogCapture capture;
        const PlatformChoice unusable{PlatformKind::x11, server->displayName(), why};
        EXPECT_EQ(choosePlatform(PlatformPreference::automatic, server->displayName().c_str()),
                  unusable);
        // Automatic and forced choices end in the same result here; only the log line tells them
        // apart.
        EXPECT_EQ(choosePlatform(PlatformPreference::x11, server->displayName().c_str()), unusable);
        EXPECT_THAT(capture.messages("Platform"),
                    ElementsAre("DISPLAY names the X server " + server->displayName() + ", but " +
                                    why + " (--platform=simulated serves without a screen)",
                                "the X11 platform was asked for at launch, but " + why));
    }
}

} // namespace
} // namespace orvane::platform
