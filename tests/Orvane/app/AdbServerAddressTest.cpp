#include "Orvane/app/DesktopPlatform.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace {

using orvane::AdbServerAddress;

// Where the host probes for a running adb server must be where adb itself looks: a wrong guess
// would stop someone else's server at quit.
TEST(AdbServerAddress, FollowsTheEnvironmentAdbReads) {
    struct Case {
        const char* socket;
        const char* address;
        const char* port;
        std::optional<AdbServerAddress> expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, AdbServerAddress{"localhost", 5037}},
        {"", "", "", AdbServerAddress{"localhost", 5037}},
        {nullptr, nullptr, "5038", AdbServerAddress{"localhost", 5038}},
        {nullptr, "192.168.1.2", "6000", AdbServerAddress{"192.168.1.2", 6000}},
        // The socket variable wins over the other two.
        {"tcp:7000", "other", "6000", AdbServerAddress{"localhost", 7000}},
        {"tcp:example.org:7001", nullptr, nullptr, AdbServerAddress{"example.org", 7001}},
        // What cannot be probed is never taken for the default.
        {"localabstract:adb", nullptr, nullptr, std::nullopt},
        {"tcp:", nullptr, nullptr, std::nullopt},
        {"tcp:host:99999", nullptr, nullptr, std::nullopt},
        {nullptr, nullptr, "0", std::nullopt},
        {nullptr, nullptr, "50x", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane::adbServerAddress(c.socket, c.address, c.port), c.expected)
            << (c.socket ? c.socket : "-") << " " << (c.address ? c.address : "-") << " "
            << (c.port ? c.port : "-");
    }
}

} // namespace
