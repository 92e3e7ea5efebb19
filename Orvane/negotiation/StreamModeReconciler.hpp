#pragma once

#include "Orvane/link/ClientDropCause.hpp"
#include "Orvane/link/ClientProfile.hpp"
#include "Orvane/negotiation/CompatibilityCoordinator.hpp"
#include "Orvane/negotiation/DisplaySettingsAdmitting.hpp"
#include "Orvane/negotiation/DisplaySettingsHosting.hpp"
#include "Orvane/negotiation/OperationChain.hpp"
#include "Orvane/pipeline/EncoderCapabilities.hpp"
#include "Orvane/pipeline/EncoderConfiguration.hpp"
#include "Orvane/pipeline/ModeEncoding.hpp"
#include "Orvane/pipeline/RunningEncoder.hpp"
#include "Orvane/pipeline/TuningProfile.hpp"
#include "Orvane/shared/AdmissionTicket.hpp"
#include "Orvane/shared/AppliedChoices.hpp"
#include "Orvane/shared/EncodedPacketSink.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/ScreenArrangementRunning.hpp"
#include "Orvane/shared/TabletDecoders.hpp"
#include "Orvane/shared/TimingRecording.hpp"
#include "Orvane/shared/VideoAdmission.hpp"
#include "Orvane/shared/VideoCodec.hpp"
#include "Orvane/shared/VideoMode.hpp"
#include "OrvaneTransport/DecoderReport.hpp"
#include "OrvaneTransport/WireEnums.hpp"
#include "Platform/displays/DisplayServices.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane {

class VideoStreamServer;

// What the reconciler reads of a link profile's encoder tuning.
struct StreamTuning {
    VideoCodec codec = VideoCodec::hevc;
    // Frames per second as the user defaults hold it; any number may arrive.
    double fps = 60.0;

    bool operator==(const StreamTuning&) const = default;
};

// Keeps the encoder, the streamed virtual display and the connected tablet's decoders in
// agreement for one streaming session: starts the encoder, admits a tablet, plans its video
// mode, rebuilds the encoder when it does not produce that mode, opens video, and recovers from
// decoder reports, encoder failures and hangs within a bounded episode, ending in a terminal
// result when nothing is left.
//
// Every operation another component starts runs through one chain, strictly after the one
// appended before it, however long that waits for the encoder, the display or the user; after
// each wait an operation checks that its session (the generation) or its tablet (the ticket) is
// still the one it started for. Only `reset`, `clientDropped`, `currentTabletDeviceId` and the
// two read-only hosting properties act at once. An operation must never await one of the
// serialized entries (debug builds abort): it would wait for itself.
//
// Main thread only. Made with `make`; every queued operation keeps the reconciler alive until it
// has run, the recovery deadline holds it weakly.
class StreamModeReconciler final : public DisplaySettingsHosting,
                                   public std::enable_shared_from_this<StreamModeReconciler> {
    struct Passkey {};

public:
    // The recovery budget of an episode, from its origin.
    static constexpr std::uint64_t recoveryBudgetMs = 30'000;
    // Rebuilds allowed before video opens before the reconciler reconnects instead.
    static constexpr int rebuildBudget = 3;

    using DisplaySize = std::function<std::optional<PixelSize>(std::uint32_t displayID)>;
    using Tuning = std::function<StreamTuning(TuningProfile)>;
    using NowMs = std::function<std::uint64_t()>;
    using Sleep = std::function<QCoro::Task<void>(platform::Duration, platform::CancellationToken)>;
    using Capabilities = std::function<std::shared_ptr<const EncoderCapabilities>()>;
    using DropClient = std::function<void(std::string_view cause)>;

    struct Collaborators {
        ModeEncoding& encoder;
        VideoAdmission& video;
        // Cancels the stream server's current connection, if any, and drops its client,
        // whichever client that is; the cause goes to the log.
        DropClient dropClient;
        std::shared_ptr<EncodedPacketSink> sink;
        // The pixel size of the display's current mode; none when it has none.
        DisplaySize displaySize;
        // The link profile's tuning; absent gives the tuning's defaults (HEVC, 60).
        Tuning tuning;
        // Defaults: tokens uniform over 1 ... 4,294,967,295; the uptime in milliseconds; the
        // runtime's sleep on the uptime clock.
        CompatibilityCoordinator::TokenIssuer issueToken = {};
        NowMs now = {};
        Sleep sleep = {};
        DisplaySettingsAdmitting* displaySettings = nullptr;
        TimingRecording* timing = nullptr;
        ScreenArrangementRunning* screenArrangement = nullptr;
        // What this machine's encoders serve, as far as known. Plans prefer the modes that a
        // setup sustains at their rate and leave out those that no setup opens; absent or none:
        // every mode is planned as the tablet allows.
        Capabilities encoderCapabilities = {};
    };

    // The drop over the real stream server: its current connection is cancelled first.
    static DropClient droppingClientOf(std::weak_ptr<VideoStreamServer> server);
    // The pixel size of the display's current mode; none when it has none. The services must
    // outlive the reconciler.
    static DisplaySize defaultDisplaySize(const platform::DisplayServices& services);

    static std::shared_ptr<StreamModeReconciler> make(platform::Runtime& runtime,
                                                      Collaborators collaborators);
    StreamModeReconciler(Passkey, platform::Runtime& runtime, Collaborators collaborators);
    ~StreamModeReconciler() override;
    StreamModeReconciler(const StreamModeReconciler&) = delete;
    StreamModeReconciler& operator=(const StreamModeReconciler&) = delete;

    // Installed by the owner; each may be absent.
    std::function<void()> onTerminal;
    std::function<void()> onRestartRequired;
    std::function<void()> onConnectedDisplayChanged;
    std::function<void()> onDeadlineHandled;

    // ---- Serialized entries ----------------------------------------------------------------
    // Each appends the operation to the chain and returns its result once it has run in turn.
    // The operation runs to its end even when the caller stops waiting.
    QCoro::Task<void> serializedVoid(std::function<QCoro::Task<void>()> operation);
    QCoro::Task<bool> serializedBool(std::function<QCoro::Task<bool>()> operation);
    // Rethrows the operation's error; the chain goes on.
    QCoro::Task<void> serializedFallible(std::function<QCoro::Task<void>()> operation);
    QCoro::Task<std::optional<TabletPosition>>
    serializedPosition(std::function<QCoro::Task<std::optional<TabletPosition>>()> operation);
    QCoro::Task<ArrangementResult>
    serializedArrangement(std::function<QCoro::Task<ArrangementResult>()> operation);

    // ---- Operations the owner runs through the serialized entries --------------------------
    // Starts a session on the display: the encoder in the source's configuration (the codec's
    // default setup until a tablet negotiated its decoders). Its errors reach the caller.
    QCoro::Task<void> startSession(std::uint32_t displayID, VideoCodec codec);
    // Admits a tablet handed over by the stream server and opens its video.
    QCoro::Task<void> admitClient(ClientProfile client);
    // Stops the encoder and drops the client when `generation` is still the session's.
    QCoro::Task<void> stopIfCurrent(std::uint64_t generation);
    // Rebuilds the encoder in the source's configuration and has the tablet reconnect.
    QCoro::Task<bool> restartPipeline();
    QCoro::Task<void> handleDecoderReport(transport::DecoderReport report);

    // ---- Serialized by themselves ----------------------------------------------------------
    // The encode controller reports, from a task on the main queue.
    QCoro::Task<void> encoderFailedPlannedMode(std::uint64_t generation, std::string message);
    QCoro::Task<void> encoderHung(std::uint64_t generation);
    // The figures of this machine's encoders changed (a measurement ended): a tablet with open
    // video whose plan they change reconnects and is served in the new plan.
    QCoro::Task<void> encoderCapabilitiesChanged();

    // ---- Immediate ---------------------------------------------------------------------------
    // Ends the session: later steps of operations under way see a new generation and give up.
    void reset();
    // The stream server dropped its client: a tablet that comes back soon resumes its logical
    // session.
    void clientDropped(ClientDropCause cause);
    // The tablet being admitted, else the connected one, while its connection is current.
    std::optional<std::string> currentTabletDeviceId() const;

    // ---- Display-settings hosting ------------------------------------------------------------
    std::optional<std::uint32_t> displayID() const override { return displayID_; }
    std::optional<ConnectedTabletDisplay> connectedTablet() const override;
    QCoro::Task<std::optional<TabletPosition>> moveTabletDisplay(TabletPosition position) override;
    QCoro::Task<bool> disconnectTablet() override;
    QCoro::Task<ArrangementResult> moveScreen(ScreenDrop drop,
                                              std::optional<AdmissionTicket> ticket) override;
    QCoro::Task<bool> undoArrangement(ArrangementUndo undo,
                                      std::optional<AdmissionTicket> ticket) override;

    // ---- State, read by the owner and tests ------------------------------------------------
    std::uint64_t sessionGeneration() const { return sessionGeneration_; }
    // The codec of the configuration last started successfully; kept across sessions.
    VideoCodec resumeCodec() const { return resumeCodec_; }
    const CompatibilityCoordinator& coordinator() const { return coordinator_; }
    std::optional<transport::WireRotation> rotationByte() const { return rotationByte_; }
    std::optional<AdmissionTicket> negotiatedTicket() const { return negotiatedTicket_; }
    bool hasDisplayRequest() const { return displayRequest_.has_value(); }
    bool hasAdmittedDisplay() const { return admittedDisplay_.has_value(); }
    std::optional<AppliedChoices> connectedApplied() const;
    std::optional<EpisodeKey> armedEpisode() const { return armedEpisode_; }
    bool isIdle() const { return chain_.isIdle(); }

    // The frame-rate ceiling a tuning's frame rate gives: a whole number of frames per second;
    // 60 for a value that is not finite or lies outside 1 to 1000.
    static int frameRateCeiling(double fps);
    // Whether the running encoder already produces the mode, so that no rebuild is needed.
    static bool encoderProduces(const RunningEncoder& running, const VideoMode& mode);

private:
    struct LegacySource {
        VideoCodec codec = VideoCodec::hevc;
    };
    struct NegotiatedSource {
        transport::DecoderCapabilities capabilities;
        int frameRateCeiling = 60;
        VideoCodec fallbackCodec = VideoCodec::hevc;
    };
    using EncodingSource = std::variant<LegacySource, NegotiatedSource>;

    struct AdmittedDisplay {
        ClientProfile client;
        TabletDecoders decoders;
        int frameRateCeiling = 60;
        std::uint32_t displayID = 0;
    };
    struct ConnectedDisplay {
        ClientProfile client;
        AppliedChoices applied;
    };
    struct DisplayRequest {
        PixelSize picture;
        VideoShape shape = VideoShape::wide;
        std::vector<std::uint16_t> tallPointMasks;
    };
    // What video opening needs to put a display back after an admission changed it.
    struct RestorableDisplay {
        PreviousDisplay previous;
        AppliedChoices applied;
        AdmittedDisplay admitted;
        DisplayAdmissionRequest request;
    };
    struct Planned {
        VideoMode mode;
        std::uint8_t reason = 0;
    };
    struct NoMode {};
    struct Unplannable {};
    using PlanOutcome = std::variant<Planned, NoMode, Unplannable>;

    std::uint64_t nowMs() const { return now_(); }
    PlanOutcome planMode() const;
    // The session's exclusions, with the modes this machine cannot encode (`sustained`: also
    // those its software encoders open but do not sustain at the mode's rate).
    ModeExclusions planningExclusions(bool sustained) const;
    EncoderConfiguration sourceConfiguration() const;
    void dropAnyClient(std::string_view cause);
    void dropIfCurrent(AdmissionTicket ticket, std::string_view cause);
    void recordTiming(TimingEvent event);
    StreamTuning tuningFor(const ClientProfile& client) const;

    QCoro::Task<void> startEncoder(EncoderConfiguration configuration, std::uint32_t displayID,
                                   std::uint64_t generation);
    QCoro::Task<bool> tryStartEncoder(EncoderConfiguration configuration, std::uint32_t displayID,
                                      std::uint64_t generation);
    QCoro::Task<bool> rebuildEncoder(EncoderConfiguration configuration);
    QCoro::Task<bool> reconnect(EncoderConfiguration configuration);
    QCoro::Task<void> openVideo(AdmissionTicket ticket, int budget,
                                std::optional<RestorableDisplay> restorable);
    QCoro::Task<void> rebuildBeforeVideo(VideoMode mode, AdmissionTicket ticket, int budget,
                                         std::optional<RestorableDisplay> restorable);
    QCoro::Task<bool> restoreDisplay(RestorableDisplay restorable, AdmissionTicket ticket,
                                     int budget);

    QCoro::Task<void> recoveryReplan();
    void armDeadline();
    void cancelDeadline();
    QCoro::Task<void> checkDeadline(std::uint64_t generation, std::uint64_t session,
                                    std::uint16_t episode);
    QCoro::Task<void> goTerminal(TerminalReason reason);

    QCoro::Task<void> admitWithSettings(ClientProfile client, StreamTuning tuning);
    QCoro::Task<void> admitDisplay(AdmittedDisplay admitted, bool tallProbe);
    void recordConnectedDisplay(const std::optional<AppliedChoices>& applied,
                                const AdmittedDisplay& admitted);
    void setConnectedDisplay(std::optional<ConnectedDisplay> display);
    QCoro::Task<void> prepareLegacyEncoder(VideoCodec codec);
    QCoro::Task<void> admitLegacyDisplay(ClientProfile client, StreamTuning tuning);
    QCoro::Task<void> openLegacyVideo(AdmissionTicket ticket, VideoCodec codec,
                                      std::optional<PreviousDisplay> previous);
    QCoro::Task<bool> rebuildLegacyEncoder(EncoderConfiguration configuration,
                                           std::optional<PreviousDisplay> previous);
    QCoro::Task<DisplayPreparation> admitThroughSettings(const ClientProfile& client,
                                                         DisplayAdmissionRequest request);

    struct ArrangementContext {
        std::optional<std::uint32_t> displayID;
        std::optional<ArrangementTablet> tablet;
    };
    // None when the request is refused.
    std::optional<ArrangementContext>
    arrangementContext(const std::optional<AdmissionTicket>& ticket) const;
    bool connectedTicketIsCurrent() const;

    platform::Runtime& runtime_;
    ModeEncoding& encoder_;
    VideoAdmission& video_;
    DropClient dropClient_;
    std::shared_ptr<EncodedPacketSink> sink_;
    DisplaySize displaySize_;
    Tuning tuning_;
    CompatibilityCoordinator::TokenIssuer issueToken_;
    NowMs now_;
    Sleep sleep_;
    DisplaySettingsAdmitting* displaySettings_;
    TimingRecording* timing_;
    ScreenArrangementRunning* screenArrangement_;
    Capabilities encoderCapabilities_;

    std::optional<DisplayRequest> displayRequest_;
    std::optional<transport::WireRotation> rotationByte_;
    std::optional<AdmittedDisplay> admittedDisplay_;
    std::optional<ConnectedDisplay> connectedDisplay_;
    std::optional<ClientProfile> admittingClient_;
    std::optional<std::uint32_t> displayID_;
    std::uint64_t sessionGeneration_ = 0;
    EncodingSource source_ = LegacySource{VideoCodec::hevc};
    CompatibilityCoordinator coordinator_;
    std::optional<AdmissionTicket> negotiatedTicket_;
    platform::TaskHandle deadlineTimer_;
    std::optional<EpisodeKey> armedEpisode_;
    VideoCodec resumeCodec_ = VideoCodec::hevc;
    OperationChain chain_;
};

} // namespace orvane
