#include "Platform/system/NetworkPathMonitor.hpp"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(QtNetworkPathMonitor, OnlyADisconnectedPathIsDown) {
    using enum QtNetworkPathMonitor::Reachability;
    EXPECT_FALSE(QtNetworkPathMonitor::satisfies(disconnected));
    for (auto up : {unknown, local, site, online}) {
        EXPECT_TRUE(QtNetworkPathMonitor::satisfies(up));
    }
    // Not started: unknown, which counts as up so that a recovery can still give up.
    QtNetworkPathMonitor monitor;
    EXPECT_TRUE(monitor.isSatisfied());
}

} // namespace
} // namespace orvane::platform
