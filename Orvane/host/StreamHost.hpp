#pragma once

// The spine of a streaming session: start brings up the virtual display, starts the
// reconciler's session on it, supervision and the TLS listener; stop unwinds it in order and
// tells the tablet why when it understands. In between it relays every event of the stream
// server, the encode controller, the reconciler and the display supervision to the component
// that acts on it. Every callback it installs holds its target weakly; the encoder's reports,
// which come from the encoder's own threads, are re-posted to the main queue.
//
// Main thread only. Made with `make`, once per process.

#include "Orvane/host/HostServingState.hpp"
#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/host/InputCoalescer.hpp"
#include "Orvane/host/SleepWakeCoordinator.hpp"
#include "Orvane/host/StreamEncoding.hpp"
#include "Orvane/host/TabletSessionEnd.hpp"
#include "Orvane/link/ClientProfile.hpp"
#include "Orvane/link/VideoStreamServer.hpp"
#include "Orvane/negotiation/StreamModeReconciler.hpp"
#include "Orvane/negotiation/TerminalParking.hpp"
#include "Orvane/pipeline/EncoderCapabilitiesProbe.hpp"
#include "Orvane/pipeline/StageLog.hpp"
#include "Orvane/shared/DisplaySupervising.hpp"
#include "Orvane/shared/EncodedPacketSink.hpp"
#include "Orvane/shared/OutsideEditRecording.hpp"
#include "Orvane/shared/ParkableDisplay.hpp"
#include "Orvane/shared/Required.hpp"
#include "Orvane/shared/TabletInput.hpp"
#include "Orvane/shared/VideoCodec.hpp"
#include "OrvaneTransport/WireEnums.hpp"
#include "Platform/displays/DisplayServices.hpp"
#include "Platform/runtime/CancellableSleeps.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <QCoroTask>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// A start refused because the host serves no tablet at all; the description says why, for the
// user.
class HostRefusedError : public std::exception {
public:
    explicit HostRefusedError(std::string description)
        : description_(std::move(description)) {}
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

class StreamHost final : public HostStateStreamHost,
                         public SleepWakeHost,
                         public std::enable_shared_from_this<StreamHost> {
    struct Passkey {};

public:
    // Start refuses once this many encoders hung in this run.
    static constexpr std::uint64_t abandonedBeforeRestart = 3;
    // How long a tablet whose connection was lost may stay away before the windows on its
    // display come to the main screen; the display itself stays for the tablet to come back.
    static constexpr platform::Duration windowsHomeAfter = std::chrono::seconds(3);

    // The side of the computer's screens for the going-to-sleep notice; the display is none
    // when no virtual display is held.
    using SleepSideReader = std::function<transport::HostSide(std::optional<std::uint32_t>)>;
    // Records the default display and the paired tablets once, before the own display exists.
    // The token ends the reading (and removes its temporary display) when a stop comes.
    using MoveOverSnapshot =
        std::function<QCoro::Task<void>(const VideoStreamServer&, platform::CancellationToken)>;
    using LoadTuning = std::function<TuningStore(TuningProfile)>;

    struct Collaborators {
        platform::Runtime& runtime;
        // The virtual display controller.
        ParkableDisplay& virtualDisplay;
        std::shared_ptr<StreamEncoding> encoder;
        std::shared_ptr<VideoStreamServer> server;
        // The server's packet sink, as the encoder writes to it.
        std::shared_ptr<EncodedPacketSink> packetSink;
        std::shared_ptr<DisplaySupervising> supervision;
        std::shared_ptr<TabletInput> input;
        // The pixel size of a display's current mode.
        StreamModeReconciler::DisplaySize displaySize;
        SleepSideReader sleepSide;
        // Absent gives the tuning's stored values.
        LoadTuning loadTuning = {};
        // The per-tablet display-settings parts, which the composition builds over one choices
        // store and one timing line. Each must be named, so that a composition that forgets one
        // does not compile; a test that runs without one says nullptr.
        Required<MoveOverSnapshot> moveOverSnapshot;
        Required<DisplaySettingsAdmitting*> displaySettings;
        // The timing line; the display-operation runner under the admission records into the
        // same one.
        Required<TimingRecording*> timing;
        Required<ScreenArrangementRunning*> screenArrangement;
        // For tests; absent gives the reconciler's defaults.
        CompatibilityCoordinator::TokenIssuer issueToken = {};
        StreamModeReconciler::NowMs now = {};
        // The tablets' stored choices, into which supervision records edits made outside the
        // host, and the anchor screens of the active displays other than the given one, against
        // which an edited position is recorded.
        Required<std::shared_ptr<const TabletChoicesUpdating>> choicesStore;
        Required<std::function<std::vector<AnchorScreen>(std::uint32_t)>> anchorScreens;
        // What the display operations and the screen moves sleep on between read-backs: every
        // stop ends the waits under way.
        Required<std::shared_ptr<platform::CancellableSleeps>> displayWaits;
        // What this machine's encoders serve: kept figures at once, else provisional ones while
        // they are measured (begun when the host is made, held back while a tablet is
        // connected; no start waits for it); a tablet whose mode the measured figures change is
        // served again. The encoder's controller must
        // be given the same probe. Absent: nothing is measured and every setup is tried.
        std::shared_ptr<EncoderCapabilitiesProbe> encoderCapabilities = nullptr;
        // Why this host serves no tablet at all (its folders are not the user's alone, its lock
        // could not be taken), for the user: every start fails with it (HostRefusedError)
        // before anything is made. None: the host serves.
        std::optional<std::string> refusal = std::nullopt;
        // Asked by each start before anything is made, while the host serves: why it cannot
        // serve now (its folders were found not the user's alone after the launch), none when
        // it can. A reason is the host's refusal from then on, as if given above: the encoders'
        // measurement stops and onRefused is told. Absent: never asked.
        std::function<std::optional<std::string>()> refusalNow = nullptr;
    };

    static std::shared_ptr<StreamHost> make(Collaborators collaborators);
    StreamHost(Passkey, Collaborators collaborators);
    ~StreamHost() override;
    StreamHost(const StreamHost&) = delete;
    StreamHost& operator=(const StreamHost&) = delete;

    // The production sleep side over the display services, which must outlive the host.
    static SleepSideReader sleepSideOver(platform::DisplayServices& services);

    // Installed by the composition root: relaunches the application after repeated hangs.
    std::function<void()> onEncoderRestartRequired;
    // Installed by the composition root: a start found the host refused after its launch (see
    // refusalNow), with the reason; called once.
    std::function<void(const std::string&)> onRefused;

    // Throws what the start failed with: HostRefusedError when the host serves no tablet (before
    // anything is made), EncodeError.restartRequired at the restart gate, the
    // display's error, the session's or the listener's; CancellationError when a stop overtook
    // it. A start that comes while another is under way shares that one's outcome.
    QCoro::Task<void> start(VideoCodec codec) override;
    // Never fails.
    QCoro::Task<void> stop(StreamStopReason reason) override;
    // The application quits: a start under way gives up as it does for a stop (its waits end and
    // it takes away what it made), so does a parked display's restore, and every later start
    // fails at once with CancellationError. The completion resolves once the start under way
    // has ended, at once when none runs. The display itself the quit releases.
    platform::Completion<void> endForQuit();

    // HostStateStreamHost and SleepWakeHost.
    HostServingState servingState() const override { return servingState_; }
    void setServingState(HostServingState state) override { servingState_ = state; }
    bool hasEncoder() const override;
    std::uint64_t abandonedEncoders() const override;
    std::optional<std::string> takeStreamEndError() override {
        return std::exchange(streamEndError_, std::nullopt);
    }
    QCoro::Task<void> startForRecovery() override;
    QCoro::Task<void> stopForSleep() override;

    // The ids of every paired tablet of the server.
    static std::set<std::string> pairedTabletIDs(const VideoStreamServer& server);
    // True while the server has a connected tablet whose connection carries `serial`.
    bool isCurrentConnection(std::uint64_t serial) const;

    bool isStarting() const { return isStarting_; }
    const std::shared_ptr<StreamModeReconciler>& modeReconciler() const { return reconciler_; }
    const std::shared_ptr<VideoStreamServer>& videoStreamServer() const { return c_.server; }
    platform::Runtime& runtime() const { return c_.runtime; }
    // The tablets' stored choices; absent when the host was made without them.
    const std::shared_ptr<const TabletChoicesUpdating>& choicesStore() const {
        return c_.choicesStore.get();
    }
    // Installed by the display-settings factory: an edit of the streamed display made outside
    // the host.
    void setOnOutsideEdit(DisplaySupervising::OnOutsideEdit onOutsideEdit) {
        c_.supervision->setOnOutsideEdit(std::move(onOutsideEdit));
    }
    StageLog& stageLog() { return stageLog_; }
    // Made on first use.
    TerminalParking& parking();

    // The reconfiguration coordinator's handlers. Its stop ends the stream because the
    // display went away or could not be kept extended: the host state shows that.
    QCoro::Task<bool> restartPipeline();
    QCoro::Task<void> stopPipeline();

    static constexpr std::string_view displayGoneMessage =
        "The stream stopped because its display went away or could not be kept extended.";

private:
    using Weak = std::weak_ptr<StreamHost>;

    void wire();
    void handleClientProfile(const ClientProfile& profile);
    void handleClientDropped(ClientDropCause cause);
    // Brings the windows on the display to the main screen once the lost tablet has stayed away
    // for windowsHomeAfter; a tablet that comes, another loss and every stop end the wait.
    void bringWindowsHomeLater();
    // Lifts what the tablet holds, after forgetting a move still waiting for its frame.
    void releaseInput();
    void handleRestartRequired();
    void followParkedDisplay(std::optional<std::uint32_t> displayID);

    static QCoro::Task<void> admitAfterRestore(Weak weak, ClientProfile profile);
    static QCoro::Task<void> beginParkedSession(Weak weak, std::uint32_t displayID);
    QCoro::Task<void> runStart(VideoCodec codec, std::uint64_t epoch, std::uint64_t startNumber);
    QCoro::Task<std::uint32_t> bringUpVirtualDisplay(std::uint64_t epoch,
                                                     platform::CancellationToken token);
    QCoro::Task<void> unwindFailedStart(bool restartRequired);
    // Whether a stop ran since a start began at `epoch`.
    bool overtaken(std::uint64_t epoch) const { return stopEpoch_ != epoch; }

    Collaborators c_;
    StageLog stageLog_;
    std::shared_ptr<StreamModeReconciler> reconciler_;
    std::unique_ptr<TerminalParking> parking_;
    // The tablet's input on its way to the injector, moves coalesced per frame.
    std::shared_ptr<InputCoalescer> inputCoalescer_;
    HostServingState servingState_ = HostServingState::idle;
    bool isStarting_ = false;
    // Set when supervision stopped the stream, until the host state takes it.
    std::optional<std::string> streamEndError_;
    // The start under way, which a second start joins.
    struct InFlight {
        std::uint64_t number = 0;
        platform::Completion<void> done;
        // Resolved when it has ended, however it ended.
        platform::Completion<void> ended;
    };
    std::optional<InFlight> startInFlight_;
    // Raised by every stop; a start compares it after each wait.
    std::uint64_t stopEpoch_ = 0;
    // Cancelled by every stop, so that a start's settle wait ends with it.
    platform::CancellationSource stopping_;
    // Raised by every start that passes the gate; an overtaken start leaves a newer one alone.
    std::uint64_t startCount_ = 0;
    // Set by the quit: nothing starts any more.
    bool quitting_ = false;
    // The wait of a lost tablet before its display's windows come home.
    platform::TaskHandle windowsHome_;
};

} // namespace orvane
