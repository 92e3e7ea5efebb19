#pragma once

#include "OrvaneTransport/EffectiveMode.hpp"
#include "OrvaneTransport/Message.hpp"
#include "tools/tablet/ReadBudget.hpp"
#include "tools/tablet/TabletCredentials.hpp"
#include "tools/tablet/TabletOptions.hpp"
#include "tools/tablet/TabletScript.hpp"
#include "tools/tablet/VideoDecoder.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvane::tablet {

// The exit statuses of orvane-tablet.
enum class ExitStatus : int {
    ok = 0,              // stopped by its own limit or script, or the host ended the session
    usage = 2,           // the command line
    cannotConnect = 3,   // no TCP connection
    handshakeFailed = 4, // TLS refused, or the host closed before its hello
    closedByHost = 5,    // the host closed without a session end
    protocolError = 6,   // the host sent bytes that do not decode
    decodeFailed = 7,    // a picture did not decode (with --decode)
    credentials = 8,     // the certificate folder
};

// One run of the reference tablet: connect, speak the protocol, print one JSON line per event
// to `events`, and end with one "close" line.
class TabletClient {
public:
    TabletClient(TabletOptions options, std::vector<ScriptStep> script, std::ostream& events);
    ~TabletClient();
    TabletClient(const TabletClient&) = delete;
    TabletClient& operator=(const TabletClient&) = delete;

    ExitStatus run();

    class Link; // the byte stream, plain or TLS

private:
    using Clock = std::chrono::steady_clock;
    struct Ending {
        std::string by;
        std::string reason;
        std::optional<std::string> error;
        ExitStatus status;
    };

    std::optional<Ending> loop();
    std::optional<Ending> readAvailable();
    std::optional<Ending> processBuffer();
    std::optional<Ending> handle(const transport::Message& message);
    std::optional<Ending> finishVideoFrame();
    std::optional<Ending> perform(const ScriptAction& action);
    std::optional<Ending> onHello(const transport::Hello& hello);
    std::optional<Ending> send(const transport::Message& message);
    std::optional<Ending> sendBytes(const std::vector<std::uint8_t>& bytes);
    std::optional<Ending> sendIdentity();
    std::optional<Ending> sendReport(transport::DecoderReport report);
    std::optional<Ending> hostEnded(const std::string& reason, std::optional<std::string> error);
    Ending tabletEnds(const std::string& reason);
    ExitStatus finish(const Ending& ending);
    void emit(const std::string& line);
    std::uint64_t clientMicros() const;

    TabletOptions options_;
    std::vector<ScriptStep> script_;
    std::ostream& events_;
    std::optional<TabletCredentials> credentials_;
    std::unique_ptr<Link> link_;
    std::unique_ptr<VideoDecoder> decoder_;
    std::ofstream video_;

    Clock::time_point started_;
    std::optional<ReadBudget> readBudget_;
    std::optional<Clock::time_point> helloAt_;
    std::size_t nextStep_ = 0;
    Clock::time_point nextClockSync_;
    std::vector<std::uint8_t> buffer_;
    std::optional<transport::VideoFrameHeader> pendingFrame_;
    std::vector<std::uint8_t> picture_;
    std::optional<transport::EffectiveMode> lastMode_;
    std::optional<std::uint64_t> reportAtFrame_;
    std::uint64_t frames_ = 0;
    bool sawSessionEnd_ = false;
    bool decodeFailed_ = false;
    bool tls_ = true;
};

} // namespace orvane::tablet
