#pragma once

// A test suite sharing one Xvfb of Width×Height, started once for the suite; each test gets a
// client of it. `Base` is ::testing::Test or a ::testing::TestWithParam<...>.
//
// Without a server the test is skipped. GTEST_SKIP only returns from this SetUp, so a derived
// SetUp calls it first and returns when IsSkipped().

#include "tests/Platform/x11/XClient.hpp"
#include "tests/support/TestXServer.hpp"

#include <gtest/gtest.h>
#include <memory>

namespace orvane::testing {

template <int Width, int Height, class Base = ::testing::Test> class XvfbFixture : public Base {
protected:
    static void SetUpTestSuite() {
        TestXServer::Options options;
        options.width = Width;
        options.height = Height;
        server = TestXServer::start(TestXServer::Kind::xvfb, options);
    }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        if (!server) {
            GTEST_SKIP() << "no X server: " << TestXServer::lastFailure();
        }
        client = std::make_unique<XClient>(server->displayName());
    }

    static inline std::unique_ptr<TestXServer> server;
    std::unique_ptr<XClient> client;
};

} // namespace orvane::testing
