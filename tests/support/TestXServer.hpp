#pragma once

// A private X server for one test program: Xvfb, or Xorg with the dummy video driver (spare
// RandR outputs, a growing screen). Started with -displayfd so that the server picks a free
// display number itself, and -noreset so that RandR state survives the last client leaving.
// Stopped by its pid when the object goes; it also dies with the test process.
//
//   static std::unique_ptr<TestXServer> server;
//   static void SetUpTestSuite() { server = TestXServer::start(TestXServer::Kind::xvfb); }
//   void SetUp() override { if (!server) GTEST_SKIP() << TestXServer::lastFailure(); }

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvane::testing {

struct TestXServerOptions {
    // Xvfb's fixed screen.
    int width = 1920;
    int height = 1080;
    // Xorg dummy: the framebuffer's cap in kB and the largest screen it may grow to.
    int videoRamKilobytes = 256000;
    int virtualWidth = 8192;
    int virtualHeight = 4096;
    // More of the server's options, e.g. {"-extension", "RANDR"} to leave an extension out.
    std::vector<std::string> extraArguments;
};

class TestXServer {
public:
    enum class Kind { xvfb, xorgDummy };

    using Options = TestXServerOptions;

    // Null when the server is not installed or does not come up; lastFailure() says why.
    static std::unique_ptr<TestXServer> start(Kind kind, Options options = Options());
    static std::string lastFailure();

    ~TestXServer();
    TestXServer(const TestXServer&) = delete;
    TestXServer& operator=(const TestXServer&) = delete;

    // ":N", for xcb_connect and the DISPLAY of child tools.
    const std::string& displayName() const { return displayName_; }
    pid_t pid() const { return pid_; }
    Kind kind() const { return kind_; }

private:
    TestXServer(Kind kind, pid_t pid, std::string displayName, std::string workFolder);

    Kind kind_;
    pid_t pid_;
    std::string displayName_;
    std::string workFolder_;
};

} // namespace orvane::testing
