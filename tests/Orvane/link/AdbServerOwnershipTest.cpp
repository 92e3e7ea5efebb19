#include "Orvane/link/AdbServerOwnership.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using orvane::AdbRunner;
using orvane::AdbServerOwnership;
using Arguments = std::vector<std::string>;

// A server that starts with the first run, as adb's does, and the runs made.
struct FakeServer {
    bool running = false;
    int probes = 0;
    std::vector<Arguments> runs;

    AdbServerOwnership ownership() {
        return AdbServerOwnership(
            [this](const Arguments& arguments) -> std::optional<std::string> {
                runs.push_back(arguments);
                running = arguments != Arguments{"kill-server"};
                return std::string();
            },
            [this] {
                ++probes;
                return running;
            });
    }
};

TEST(AdbServerOwnership, StopsOnlyTheServerItsOwnRunsStarted) {
    struct Case {
        const char* name;
        bool runningBefore;
        int runs;
        bool killed;
    };
    for (const Case& c : {
             Case{"started by the first run", false, 3, true},
             Case{"running before", true, 3, false},
             Case{"never run", false, 0, false},
         }) {
        FakeServer server;
        server.running = c.runningBefore;
        AdbServerOwnership ownership = server.ownership();
        const AdbRunner run = ownership.runner();
        for (int i = 0; i < c.runs; ++i) {
            run({"devices"});
        }
        ownership.stopServerIfStarted();
        // Stopping twice (a second quit path) stops once.
        ownership.stopServerIfStarted();
        std::vector<Arguments> expected(static_cast<std::size_t>(c.runs), Arguments{"devices"});
        if (c.killed) {
            expected.push_back({"kill-server"});
        }
        EXPECT_EQ(server.runs, expected) << c.name;
        // Only the moment before the first run counts: later runs find the server running.
        EXPECT_EQ(server.probes, c.runs > 0 ? 1 : 0) << c.name;
    }
}

} // namespace
