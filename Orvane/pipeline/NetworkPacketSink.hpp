#pragma once

#include "Orvane/pipeline/AdaptationController.hpp"
#include "Orvane/pipeline/FrameSendQueue.hpp"
#include "Orvane/pipeline/LinkAdaptiveFrameRateController.hpp"
#include "Orvane/pipeline/SendRateMeter.hpp"
#include "Orvane/pipeline/SendStatsSnapshot.hpp"
#include "Orvane/pipeline/StageLatencyMeter.hpp"
#include "Orvane/shared/AdaptationTarget.hpp"
#include "Orvane/shared/EncodeMode.hpp"
#include "Orvane/shared/EncodedPacketSink.hpp"
#include "Orvane/shared/PacketSinkAttaching.hpp"
#include "Platform/network/Connection.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane {

// Sends the encoded pictures to the tablet: each one framed as a video-frame header (51 bytes,
// the send time stamped in at the last moment) followed by the picture, one frame in flight on
// the connection at a time, the rest in a short backlog. Every completed send feeds the meters
// and the link adaptation, and sends the next waiting frame.
//
// Threads: `send` runs on the encoder's output thread; everything else, send completions
// included, on the main thread. One lock guards the state, and it is never held while a
// callback, a log call or a send on the connection runs, so the callbacks may take the
// encoder's locks.
//
// Sequence numbers and ordering: frames reach the connection in sequence order and never two
// at a time. Each attach starts a new epoch; a completion of a frame sent in an earlier epoch
// only frees the connection for the current epoch's first frame, and is not measured.
//
// A link that slows or stalls completes late or not at all, so the sink does not wait for the
// completion to judge it: while the frame in flight has waited longer than a send may take, it
// counts as pressure every `flightCheckSeconds`, and once it has waited a while it shows how
// slow the link is at most. The keyframe that a backlog overflow asks for is forced once the
// frame in flight has been carried: a keyframe sent into a link that cannot carry it would
// wait behind that frame while the pictures after it overflow the backlog again.
class NetworkPacketSink final : public EncodedPacketSink,
                                public PacketSinkAttaching,
                                public std::enable_shared_from_this<NetworkPacketSink> {
    struct Passkey {};

public:
    static constexpr std::int64_t initialBitrate = 12'000'000;
    static constexpr int initialFps = 60;
    static constexpr double recoveryDebounceSeconds = 0.1;
    // A change of the target in effect is logged, at most this often.
    static constexpr double targetLogSeconds = 1.0;
    // How often a frame in flight is looked at while it waits for the link.
    static constexpr double flightCheckSeconds = 0.05;
    // From how long a frame has waited on, it shows how fast the link carries at most; before
    // that its time says more of the machine's scheduling than of the link.
    static constexpr double carriedJudgedAfterSeconds = 0.3;
    // What may still have been ahead of a frame on the link when it was handed over: the last
    // frame's bytes that the connection let wait when it completed.
    static constexpr std::int64_t aheadOnTheLinkBytes = 16 * 1024;

    // Completions hold the sink weakly, so it lives in a shared pointer.
    static std::shared_ptr<NetworkPacketSink> make(platform::Runtime& runtime);
    NetworkPacketSink(Passkey, platform::Runtime& runtime);

    // EncodedPacketSink; encoder output thread.
    void send(EncodedPacket packet) override;

    // PacketSinkAttaching; main thread.
    void attach(std::shared_ptr<platform::Connection> connection) override;
    void requestRecovery(transport::RecoveryReason reason) override;

    SendStatsSnapshot statsSnapshot() const;

    // The encode controller's operations (main thread). The callbacks are called without the
    // sink's lock held.
    void setForceKeyframe(std::function<void()> forceKeyframe);
    void setOnAdaptation(std::function<void(AdaptationTarget)> onAdaptation);
    // Only packets of this encoder generation are sent; none sends nothing.
    void acceptGeneration(std::optional<std::uint64_t> generation);
    // Whether a connection takes the video now, and the callback told (on the main thread,
    // after the sink's own keyframe request) each time that changes with an attach.
    bool hasViewer() const;
    void setOnViewerChange(std::function<void(bool hasViewer)> onViewerChange);
    // Told (on the main thread, before the sink's keyframe request) when a connection other than
    // the one before is attached: the new link's target, which its first keyframe is made at.
    void setOnNewLink(std::function<void(AdaptationTarget)> onNewLink);
    // New ceilings for both controllers. They start afresh, unless a connection is attached
    // whose link held them below their ceilings: then they keep that, within the new ceilings.
    void resetAdaptation(std::int64_t bitrate, int framesPerSecond);
    // The target in effect: the rate a new encoder starts at.
    AdaptationTarget currentTarget() const;
    void setEncodeMode(EncodeMode mode, std::int64_t pinnedBitrate);

private:
    // The current epoch's frame on the attached connection, from its hand-over to its
    // completion.
    struct Flight {
        std::uint64_t epoch = 0;
        std::uint64_t sentMicros = 0;
        std::int64_t byteCount = 0;
    };

    // A frame handed to a connection whose completion has not come back yet.
    struct InFlight {
        std::shared_ptr<platform::Connection> connection;
        std::uint64_t epoch = 0;
    };

    struct State {
        std::shared_ptr<platform::Connection> connection;
        FrameSendQueue outbox;
        SendRateMeter meter;
        StageLatencyMeter sendLatency;
        std::int64_t dropOverflowCount = 0;
        std::function<void()> forceKeyframe;
        std::int64_t recoveryTriggerCount = 0;
        double lastRecoveryAtSeconds = minusInfinitySeconds;
        bool sendFailureLogged = false;
        AdaptationController adaptation = AdaptationController::fresh({initialBitrate, initialFps});
        std::optional<AdaptationTarget> lastAppliedTarget;
        std::function<void(AdaptationTarget)> onAdaptation;
        std::function<void(bool)> onViewerChange;
        std::function<void(AdaptationTarget)> onNewLink;
        EncodeMode encodeMode = EncodeMode::adaptive;
        std::int64_t pinnedBitrate = 0;
        LinkAdaptiveFrameRateController linkFps =
            LinkAdaptiveFrameRateController::fresh(initialFps);
        std::optional<std::uint64_t> acceptedEncoderGeneration = 0;
        // Raised by every attach, detaching included.
        std::uint64_t attachEpoch = 0;
        // At most one entry per connection: a connection carries one frame at a time, also
        // across a re-attach.
        std::vector<InFlight> inFlight;
        // The target in effect as last logged, and when.
        std::optional<AdaptationTarget> loggedTarget;
        double targetLoggedAtSeconds = minusInfinitySeconds;
        std::optional<Flight> flight;
        // An overflow asked for a keyframe; it is forced when the frame in flight completes.
        bool keyframeAfterFlight = false;
        // Looks at the frame in flight while a connection is attached.
        platform::TaskHandle flightWatch;
    };

    // A change of the target in effect, for the log: what the link looked like when it came.
    struct TargetNotice {
        AdaptationTarget target;
        std::int64_t latencyMicros = 0;
        std::size_t waiting = 0;
    };

    // What an observation of the link hands on once the lock is released.
    struct Adapted {
        std::optional<AdaptationTarget> report;
        std::function<void(AdaptationTarget)> onAdaptation;
        std::optional<TargetNotice> notice;
    };

    // A frame to hand to the connection once the lock is released.
    struct Transmission {
        FrameSendQueue::Outgoing outgoing;
        std::shared_ptr<platform::Connection> connection;
        std::uint64_t epoch = 0;
    };

    void transmit(Transmission transmission);
    void handleCompletion(const std::shared_ptr<platform::Connection>& connection,
                          std::uint64_t epoch, std::int64_t byteCount, std::uint64_t sendMicros,
                          const std::optional<platform::NetworkError>& error);
    void handleSendError(const std::shared_ptr<platform::Connection>& connection,
                         std::uint64_t epoch, const platform::NetworkError& error);
    // Main thread, every flightCheckSeconds while `epoch` is attached; false once it is not.
    bool watchFlight(std::uint64_t epoch);
    void watchFlights();
    void tell(Adapted adapted);

    // With the lock held.
    AdaptationTarget targetInEffect() const;
    // Feeds the controller of the encode mode and says what changed.
    Adapted observeLink(std::int64_t latencyMicros, double nowSeconds,
                        std::optional<std::int64_t> carriedAtMost);
    std::optional<TargetNotice> targetToLog(std::int64_t latencyMicros, std::size_t waiting,
                                            double nowSeconds);
    Transmission inFlightOn(std::shared_ptr<platform::Connection> connection,
                            FrameSendQueue::Outgoing outgoing);
    // Removes the entry and hands back its connection (none when there was no such entry).
    std::shared_ptr<platform::Connection>
    takeInFlight(const std::shared_ptr<platform::Connection>& connection, std::uint64_t epoch);
    bool hasInFlight(const std::shared_ptr<platform::Connection>& connection) const;

    platform::Runtime& runtime_;
    platform::Logger log_{"NetworkPacketSink"};
    mutable std::mutex mutex_; // stands in for the platform's unfair lock
    State state_;
};

} // namespace orvane
