#include "Orvane/host/HostStateModel.hpp"

#include "Orvane/host/SystemPermissions.hpp"
#include "Platform/system/MemoryUserDefaults.hpp"
#include "Platform/system/PrivacyPermissions.hpp"
#include "tests/Orvane/link/StreamServerHarness.hpp"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using P = HostStateProperty;
using testing::certificateA;
using testing::pairedDevice;
using testing::pairedWith;

class FakeStreamHost final : public HostStateStreamHost {
public:
    explicit FakeStreamHost(platform::VirtualRuntime& runtime)
        : runtime_(runtime) {}

    HostServingState servingState() const override { return state; }
    bool hasEncoder() const override { return encoder; }
    std::uint64_t abandonedEncoders() const override { return abandoned; }

    QCoro::Task<void> start(VideoCodec codec) override {
        starts.push_back(codec);
        // A stop or the quit cuts the start's wait short, as the stream host's do.
        co_await runtime_.sleep(startDuration, Clock::media, starting_.token());
        if (startError) {
            throw std::runtime_error(*startError);
        }
        encoder = true;
        state = HostServingState::streaming;
    }

    QCoro::Task<void> stop(StreamStopReason reason) override {
        stops.push_back(reason);
        endForQuit();
        co_await runtime_.sleep(stopDuration, Clock::media);
        encoder = false;
        state = HostServingState::idle;
    }

    // What the quit does to a start under way.
    void endForQuit() {
        starting_.cancel();
        starting_ = platform::CancellationSource{};
    }

    HostServingState state = HostServingState::idle;
    bool encoder = false;
    std::uint64_t abandoned = 0;
    std::optional<std::string> startError;
    platform::Duration startDuration = 0s;
    platform::Duration stopDuration = 0s;
    std::vector<VideoCodec> starts;
    std::vector<StreamStopReason> stops;

private:
    platform::VirtualRuntime& runtime_;
    platform::CancellationSource starting_;
};

class HostStateModelTest : public testing::StreamServerHarness {
protected:
    HostStateModelTest() { makeAndStart(pairedWith({pairedDevice("tab", "Tab", certificateA)})); }

    std::shared_ptr<HostStateModel> makeModel() {
        HostStateModel::Collaborators c{
            .runtime = runtime,
            .streamHost = host,
            .server = server,
            .sendStats = [this] { return stats; },
            .forwardState = [this] { return forward; },
            .canCheckForUpdates = [this] { return canCheck; },
            .updateOwnsRestart = [this] { return updateOwns; },
            .releaseDeferredUpdate = [this] { ++releases; },
            .restartRecovery = [this] { ++recoveryRestarts; },
            .firstRunDefaults = defaults,
            .authorization = systemScreenRecordingAuthorization(permissions),
            .inputAuthorization = systemAccessibilityAuthorization(permissions),
            .preferredLanguage = [this] { return language; },
            .relaunch = std::nullopt,
        };
        auto model = HostStateModel::make(std::move(c));
        model->addObserver([this](HostStateProperty p) { changes.push_back(p); });
        return model;
    }

    // A paired tablet over Wi-Fi or the cable's loopback, optionally with its decoders.
    void connectTablet(bool loopback, bool withDecoders) {
        std::optional<platform::Endpoint> remote =
            platform::MemoryConnection::defaultRemoteEndpoint();
        if (loopback) {
            remote = platform::Endpoint{platform::Endpoint::HostKind::ipv4, "127.0.0.1", 40100};
        }
        tablet = connect(certificateA, std::nullopt, remote);
        std::vector<transport::Message> messages;
        if (withDecoders) {
            messages.emplace_back(testing::negotiatedFeatures());
        }
        messages.emplace_back(testing::identity("tab", "Tab", certificateA));
        deliver(tablet, messages);
        ASSERT_TRUE(server->isClientConnected());
    }

    FakeStreamHost host{runtime};
    std::shared_ptr<platform::SimulatedPrivacyPermissions> permissions =
        std::make_shared<platform::SimulatedPrivacyPermissions>();
    platform::MemoryUserDefaults defaults;
    SendStatsSnapshot stats{.connected = true, .currentFps = 60};
    ForwardState forward = ForwardState::noDevice;
    bool canCheck = false;
    bool updateOwns = false;
    int releases = 0;
    int recoveryRestarts = 0;
    std::string language = "en-US";
    std::shared_ptr<platform::MemoryConnection> tablet;
    std::vector<HostStateProperty> changes;
};

TEST_F(HostStateModelTest, WithoutATabletTheConnectionFactsAreAbsent) {
    permissions->accessibility = false;
    auto model = makeModel();
    EXPECT_EQ(model->permission(), ScreenRecordingStatus::granted);
    EXPECT_EQ(model->inputPermission(), AccessibilityStatus::notGranted);
    EXPECT_FALSE(model->clientConnected());
    EXPECT_EQ(model->connectedDeviceName(), std::nullopt);
    EXPECT_EQ(model->connectedTransport(), std::nullopt);
    EXPECT_EQ(model->tabletDecoderFacts(), std::nullopt);
    EXPECT_EQ(model->deliveryFramesPerSecond(), std::nullopt);
    EXPECT_EQ(model->statusSummary(), HostStatusSummary{HostStatusSummary::Idle{}});
}

TEST_F(HostStateModelTest, ATabletOverWifiWithoutDecodersIsNotConfirmedAndMarksTheFirstRun) {
    auto model = makeModel();
    connectTablet(false, false);
    host.encoder = true;
    host.state = HostServingState::streaming;
    model->tick();
    EXPECT_TRUE(model->clientConnected());
    EXPECT_EQ(model->connectedDeviceName(), "Tab");
    EXPECT_EQ(model->connectedTransport(), Transport::wifi);
    EXPECT_EQ(model->tabletDecoderFacts(), TabletDecoderFacts{TabletDecoderFacts::NotConfirmed{}});
    EXPECT_EQ(model->deliveryFramesPerSecond(), 60);
    EXPECT_TRUE(defaults.boolean(HostStateModel::tabletEverConnectedKey));
    EXPECT_EQ(model->statusSummary(),
              HostStatusSummary{HostStatusSummary::Streaming{std::string("Tab")}});
}

TEST_F(HostStateModelTest, ATabletOverTheCableIsUsbAndShowsItsIssuedMode) {
    auto model = makeModel();
    connectTablet(true, true);
    model->tick();
    EXPECT_EQ(model->connectedTransport(), Transport::usb);
    // Negotiated, but no mode issued yet.
    EXPECT_EQ(model->tabletDecoderFacts(), (TabletDecoderFacts{TabletDecoderFacts::Negotiated{
                                               std::nullopt, TabletPresentation::awaiting}}));
    const auto mode = testing::modeFor(7, 1, 1);
    server->sendEffectiveMode(ticket(), mode);
    model->tick();
    EXPECT_EQ(
        model->tabletDecoderFacts(),
        (TabletDecoderFacts{TabletDecoderFacts::Negotiated{mode, TabletPresentation::awaiting}}));

    // Connected but not encoding yet: the summary stays idle.
    EXPECT_EQ(model->statusSummary(), HostStatusSummary{HostStatusSummary::Idle{}});
}

TEST_F(HostStateModelTest, ObserversHearOnlyOfChanges) {
    auto model = makeModel();
    changes.clear();
    model->tick();
    model->tick();
    EXPECT_THAT(changes, IsEmpty());

    host.encoder = true;
    host.state = HostServingState::streaming;
    forward = ForwardState::forwarding;
    model->tick();
    EXPECT_THAT(changes, ElementsAre(P::servingState, P::encoding, P::cableForwarding));
    EXPECT_EQ(model->statusSummary(), HostStatusSummary{HostStatusSummary::Listening{}});

    changes.clear();
    forward = ForwardState::unauthorized;
    canCheck = true;
    model->tick();
    EXPECT_THAT(changes, ElementsAre(P::cableForwarding, P::canCheckForUpdates));
    EXPECT_FALSE(model->cableForwarding());
    EXPECT_EQ(releases, 4); // every tick hands on to the update controller
}

TEST_F(HostStateModelTest, TheHangMessageFollowsTheFirstPreferredLanguage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"de-CH", "Der Video-Encoder reagiert nicht mehr; starte Orvane neu"},
        {"fr_FR", "L’encodeur vidéo ne répond plus ; redémarrez Orvane"},
        {"NL", "De video-encoder reageert niet meer; start Orvane opnieuw"},
        {"es", "El codificador de vídeo dejó de responder; reinicia Orvane"},
        {"it-IT", "Il codificatore video non risponde più; riavvia Orvane"},
        {"pt-BR", "The video encoder stopped responding; restart Orvane"},
        {"en-GB", "The video encoder stopped responding; restart Orvane"},
        {"", "The video encoder stopped responding; restart Orvane"},
    };
    for (const auto& [identifier, text] : cases) {
        EXPECT_EQ(HostStateModel::hangMessage(identifier), text) << identifier;
    }
}

TEST_F(HostStateModelTest, TheHangMessageReplacesAStartErrorUntilTheNextStartAndComesBack) {
    language = "de-CH";
    auto model = makeModel();
    host.startError = "the virtual display could not be created";
    model->start();
    runtime.runUntilIdle();
    EXPECT_EQ(model->errorMessage(), "the virtual display could not be created");
    EXPECT_FALSE(model->offersAppRestart());

    host.abandoned = 3;
    model->tick();
    const std::string german = "Der Video-Encoder reagiert nicht mehr; starte Orvane neu";
    EXPECT_EQ(model->errorMessage(), german);
    EXPECT_TRUE(model->offersAppRestart());

    // The next start clears it; the host refuses, and the tick at the end puts it back.
    host.startError = "restart required";
    model->start();
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    runtime.runUntilIdle();
    EXPECT_EQ(model->errorMessage(), german);
    EXPECT_THAT(log.messages("HostStateModel"),
                ElementsAre("Start failed: the virtual display could not be created",
                            "Start failed: restart required"));

    updateOwns = true;
    model->tick();
    EXPECT_FALSE(model->offersAppRestart());
}

TEST_F(HostStateModelTest, StartAndStopRunAsTasksAndAreBusyMeanwhile) {
    auto model = makeModel();
    host.startDuration = 2s;
    model->start();
    EXPECT_TRUE(model->busy());
    EXPECT_FALSE(model->startStopEnabled());
    runtime.advance(2s);
    EXPECT_FALSE(model->busy());
    EXPECT_THAT(host.starts, ElementsAre(VideoCodec::hevc));
    // The tick at the end of the start shows the new state.
    EXPECT_EQ(model->servingState(), HostServingState::streaming);
    EXPECT_EQ(model->errorMessage(), std::nullopt);

    host.startError = "listener failed";
    host.state = HostServingState::idle;
    model->start();
    runtime.advance(2s);
    host.state = HostServingState::streaming;
    model->tick();

    host.stopDuration = 1s;
    model->stop();
    EXPECT_TRUE(model->busy());
    runtime.advance(1s);
    EXPECT_FALSE(model->busy());
    EXPECT_THAT(host.stops, ElementsAre(StreamStopReason::user));
    EXPECT_EQ(model->servingState(), HostServingState::idle);
    // A stop leaves the error of the failed start.
    EXPECT_EQ(model->errorMessage(), "listener failed");
}

TEST_F(HostStateModelTest, AStartThatAStopOrTheQuitCancelsLeavesNoErrorAndLogsNone) {
    struct Case {
        const char* what;
        bool byStop;
    };
    for (const auto& c : {Case{"a stop", true}, Case{"the quit", false}}) {
        SCOPED_TRACE(c.what);
        log.clear();
        auto model = makeModel();
        host.startDuration = 2s;
        model->start();
        runtime.advance(1s);
        if (c.byStop) {
            model->stop();
        } else {
            host.endForQuit();
        }
        runtime.runUntilIdle();
        EXPECT_FALSE(model->busy());
        EXPECT_EQ(model->errorMessage(), std::nullopt);
        EXPECT_EQ(model->servingState(), HostServingState::idle);
        for (const auto& entry : log.entries()) {
            EXPECT_NE(entry.level, platform::LogLevel::error) << entry.message;
        }
        EXPECT_THAT(log.messages("HostStateModel"),
                    ElementsAre("the start of the stream was stopped"));
    }
}

TEST_F(HostStateModelTest, TheStartControlFollowsStateBusyAndScreenRecording) {
    using enum HostServingState;
    struct Case {
        HostServingState state;
        bool screenRecording;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {idle, true, true},           {idle, false, false},     {pausedAsleep, true, true},
        {pausedAsleep, false, false}, {streaming, false, true}, {failed, false, true},
        {recovering, true, false},
    };
    auto model = makeModel();
    for (const auto& c : cases) {
        host.state = c.state;
        permissions->screenRecording = c.screenRecording;
        model->tick();
        EXPECT_EQ(model->startStopEnabled(), c.enabled)
            << static_cast<int>(c.state) << " " << c.screenRecording;
    }
    host.state = streaming;
    host.stopDuration = 1s;
    model->tick();
    model->stop();
    EXPECT_FALSE(model->startStopEnabled());
    runtime.advance(1s);
}

TEST_F(HostStateModelTest, RetryRestartsTheRecoveryOnlyAfterItFailed) {
    auto model = makeModel();
    host.state = HostServingState::pausedAsleep;
    model->retryRecovery();
    EXPECT_EQ(recoveryRestarts, 0);
    host.state = HostServingState::failed;
    model->retryRecovery();
    EXPECT_EQ(recoveryRestarts, 1);
    EXPECT_EQ(releases, 2); // each retry ends in a tick
}

TEST_F(HostStateModelTest, ThePollTicksEverySecondUntilTheModelIsGone) {
    auto model = makeModel();
    model->startPolling();
    model->startPolling();
    runtime.advance(999ms);
    EXPECT_EQ(releases, 0);
    runtime.advance(1ms);
    EXPECT_EQ(releases, 1);
    permissions->screenRecording = false;
    runtime.advance(2s);
    EXPECT_EQ(releases, 3);
    EXPECT_EQ(model->permission(), ScreenRecordingStatus::notGranted);
    model.reset();
    runtime.advance(5s);
    EXPECT_EQ(releases, 3);
}

TEST_F(HostStateModelTest, AResumeLogsAndWaitsForTheStart) {
    auto model = makeModel();
    host.startDuration = 3s;
    bool resumed = false;
    runtime.startTask([&](platform::CancellationToken) -> QCoro::Task<void> {
        co_await model->resumeAfterRelaunch();
        resumed = true;
    });
    runtime.advance(2s);
    EXPECT_FALSE(resumed);
    runtime.advance(1s);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(model->servingState(), HostServingState::streaming);
    EXPECT_THAT(log.messages("HostStateModel"),
                ElementsAre("resuming the stream after Orvane restarted itself"));
}

TEST_F(HostStateModelTest, AHangRelaunchThatAnUpdateOwnsTicksInsteadOfQuitting) {
    HostStateModel::Collaborators c{
        .runtime = runtime,
        .streamHost = host,
        .server = server,
        .sendStats = {},
        .forwardState = {},
        .canCheckForUpdates = {},
        .updateOwnsRestart = [this] { return updateOwns; },
        .releaseDeferredUpdate = [this] { ++releases; },
        .restartRecovery = {},
        .firstRunDefaults = defaults,
        .authorization = {},
        .inputAuthorization = {},
        .preferredLanguage = {},
        .relaunch = std::nullopt,
    };
    int launches = 0;
    int quits = 0;
    c.relaunch.emplace(SelfRelaunch::Collaborators{
        .store = AutoRelaunchStore(defaults),
        .updateOwnsRestart = [this] { return updateOwns; },
        .launchHelper = [&] { ++launches; },
        .quitForRelaunch = [&] { ++quits; },
        .tick = {},
        .now = [] { return platform::DefaultsDate(std::chrono::hours(480'000)); },
    });
    auto model = HostStateModel::make(std::move(c));
    // No check given counts as refused.
    EXPECT_EQ(model->permission(), ScreenRecordingStatus::notGranted);

    host.abandoned = 3;
    updateOwns = true;
    model->relaunchAfterEncoderHang();
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(releases, 1);
    EXPECT_FALSE(model->offersAppRestart());
    EXPECT_FALSE(model->relaunchRequested());

    updateOwns = false;
    model->relaunchAfterEncoderHang();
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(model->relaunchRequested());
    EXPECT_FALSE(model->startRelaunchHelper());
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

TEST(DisplaySettingsEntry, OpensTheOwnWindowWhenThereIsOneAndTheSystemSettingsOtherwise) {
    std::vector<std::string> opened;
    bool settingsOpen = true;
    DisplaySettingsEntry entry{
        .opensOwnWindow = true,
        .showOwnWindow = [&] { opened.push_back("own window"); },
        .openURL =
            [&](std::string_view url) {
                opened.emplace_back(url);
                return settingsOpen;
            },
    };
    EXPECT_TRUE(entry.open());
    EXPECT_TRUE(entry.openSystemSettings());
    entry.opensOwnWindow = false;
    EXPECT_TRUE(entry.open());
    EXPECT_THAT(opened,
                ::testing::ElementsAre(
                    "own window", "x-apple.systempreferences:com.apple.Displays-Settings.extension",
                    "x-apple.systempreferences:com.apple.Displays-Settings.extension"));
    // Nothing here opens the settings: the caller hears of it.
    settingsOpen = false;
    EXPECT_FALSE(entry.open());
    EXPECT_FALSE(entry.openSystemSettings());
    EXPECT_FALSE(DisplaySettingsEntry{}.open());
}

// The desktop's language settings, restored after each case.
class LanguageEnvironment {
public:
    LanguageEnvironment() {
        for (const char* name : names) {
            if (const char* value = std::getenv(name)) {
                saved_.emplace_back(name, value);
            }
            ::unsetenv(name);
        }
    }
    ~LanguageEnvironment() {
        for (const char* name : names) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : saved_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    static constexpr const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(SystemPreferredLanguage, ReadsTheFirstLanguageOfTheDesktopWithoutItsCodeset) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> variables;
        std::string language;
    };
    const std::vector<Case> cases = {
        {{{"LANGUAGE", "de_CH:fr"}, {"LANG", "en_US.UTF-8"}}, "de_CH"},
        {{{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "fr_FR"},
        {{{"LC_MESSAGES", "nl_NL@euro"}}, "nl_NL"},
        {{{"LANG", "C.UTF-8"}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        LanguageEnvironment environment;
        for (const auto& [name, value] : c.variables) {
            ::setenv(name, value, 1);
        }
        EXPECT_EQ(systemPreferredLanguage(), c.language);
    }
    EXPECT_EQ(HostStateModel::hangMessage("de_CH"),
              "Der Video-Encoder reagiert nicht mehr; starte Orvane neu");
}

} // namespace
} // namespace orvane
