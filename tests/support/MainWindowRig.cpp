/*
 * Assembles a real stream server, host state model and update controller over in-memory and
 * scripted parts, so that a main window view can be tested against them. The constructor starts
 * the server and writes the files before it makes the model. Connecting then plays a tablet's side
 * of the handshake step by step, letting the runtime go idle in between, and refreshes the model
 * at the end. Views are built from the same shared members, so what a test does to the rig reaches
 * them.
 */
#include "tests/support/MainWindowRig.hpp"

#include "Orvane/host/SystemPermissions.hpp"
#include "Orvane/link/TrustedDeviceStore.hpp"
#include "OrvaneTransport/FrameCodec.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace orvane::testsupport {

// The attempt is counted even when it fails, but a failure leaves the current status alone. On
// success the status becomes afterRegister, so a test can script an outcome other than enabled.
void ScriptedLoginItems::registerItem() {
    ++registrations;
    if (failWith) {
        throw platform::LoginItemError(*failWith);
    }
    current = afterRegister;
}

void ScriptedLoginItems::unregisterItem() {
    ++unregistrations;
    if (failWith) {
        throw platform::LoginItemError(*failWith);
    }
    current = platform::LoginItemStatus::notRegistered;
}

namespace {

// The video goes nowhere: the views only read that a tablet is there.
class IdleSink final : public PacketSinkAttaching {
public:
    void attach(std::shared_ptr<platform::Connection>) override {}
    void requestRecovery(transport::RecoveryReason) override {}
};

} // namespace

// The certificate is two fixed bytes followed by the id's own, so different ids give different
// certificates: "t1" yields 0x30 0x82 0x74 0x31.
TrustedDevice pairedTablet(const std::string& id, const std::string& name, double pairedAt) {
    std::vector<std::uint8_t> certificate{0x30, 0x82};
    certificate.insert(certificate.end(), id.begin(), id.end());
    return TrustedDevice{id, name, referenceDate(pairedAt), certificate};
}

// Order matters here: the choices store exists before the trusted store that takes it, and the
// server before the model that reads it.
MainWindowRig::MainWindowRig(std::vector<TrustedDevice> paired, std::filesystem::path folderPath)
    : folder(std::move(folderPath)) {
    choices = std::make_shared<TabletDisplayChoicesStore>(
        TabletDisplayChoicesStore::defaultFileLocation(folder));
    updates = std::make_unique<UpdateController>(
        [this](platform::SoftwareUpdaterDelegate&) { return updater; },
        [this] { return host.encoder; }, shell);

    VideoStreamServer::Collaborators c;
    // The listener is also kept in the rig, because connect() hands its connections to it.
    c.makeListener = [this](std::uint16_t port, const platform::TlsIdentity&) {
        listener = platform::MemoryListener::make(runtime, port);
        return std::static_pointer_cast<platform::Listener>(listener);
    };
    c.hostIdentity = [] {
        return std::optional<platform::TlsIdentity>(
            platform::TlsIdentity{{0x30, 0x01}, {0x30, 0x02}});
    };
    c.packetSink = std::make_shared<IdleSink>();
    c.trustedStore = TrustedDeviceStore(paired, choices);
    c.saveDevices = VideoStreamServer::savingTo(folder, defaults);
    server = VideoStreamServer::make(runtime, std::move(c));
    server->start();
    runtime.runUntilIdle();
    // The files as a running host has them: the list, and a record of choices per tablet.
    TrustedDeviceStore::save(folder, server->trustedStore().allDevices(), defaults);
    // One root is loaded, changed once per paired tablet and persisted once: two tablets leave two
    // changed records in a single write, and an empty list still persists the root.
    auto root = choices->loadRoot();
    for (const auto& device : paired) {
        choices->update(root, device.id, [](TabletDisplayChoices& value) {
            value.rotation = transport::WireRotation::rotated90;
        });
    }
    choices->persist(root);

    firstRunStore = std::make_unique<HostFirstRunStore>(defaults, !paired.empty());
    HostStateModel::Collaborators m{
        .runtime = runtime,
        .streamHost = host,
        .server = server,
        .sendStats = {},
        .forwardState = {},
        .canCheckForUpdates = [this] { return updates->canCheckForUpdates(); },
        .updateOwnsRestart = {},
        .releaseDeferredUpdate = {},
        .restartRecovery = {},
        .firstRunDefaults = defaults,
        .authorization = {.preflight = [this] { return screenRecordingGranted; },
                          .requestAccess = [] {}},
        .inputAuthorization = {.preflight = [this] { return accessibilityGranted; },
                               .requestAccess = [] {}},
        .preferredLanguage = [] { return std::string("en"); },
        .relaunch = std::nullopt,
    };
    model = HostStateModel::make(std::move(m));
}

MainWindowRig::~MainWindowRig() {
    // Lets pending work finish before the members that the lambdas reach through this are
    // destroyed.
    runtime.runUntilIdle();
}

// Looks the id up in the server's store at the time of the call, not in the list given to the
// constructor, so a tablet no longer stored there throws.
void MainWindowRig::connect(const std::string& id, Transport transport) {
    const auto device = server->trustedStore().device(id);
    if (!device || !device->certDer) {
        throw std::logic_error("connect: no paired tablet " + id);
    }
    connect(*device, transport);
}

void MainWindowRig::connect(const TrustedDevice& device, Transport transport) {
    if (!device.certDer) {
        throw std::logic_error("connect: " + device.id + " has no certificate");
    }
    std::optional<platform::Endpoint> remote = platform::MemoryConnection::defaultRemoteEndpoint();
    // The remote address is all that the transport changes: loopback for the cable, the memory
    // connection's default otherwise.
    if (transport == Transport::usb) {
        remote = platform::Endpoint{platform::Endpoint::HostKind::ipv4, "127.0.0.1", 40100};
    }
    // Replaces the rig's pointer to any earlier connection, so disconnect() acts only on the
    // latest one.
    tablet = platform::MemoryConnection::make(runtime, remote);
    listener->accept(tablet);
    runtime.runUntilIdle();
    // The certificate is in place before the connection turns ready, so the server can already
    // read it when it handles that change.
    tablet->setPeerCertificate(platform::PeerCertificate{*device.certDer, std::nullopt});
    tablet->setState(platform::ConnectionState::ready);
    runtime.runUntilIdle();
    tablet->completeAllSends();
    runtime.runUntilIdle();
    // The identity carries the same certificate bytes as the peer certificate set above, so the
    // two agree.
    tablet->deliver(transport::FrameCodec::encode(
        transport::ClientIdentity{device.id, device.name, *device.certDer}));
    runtime.runUntilIdle();
    model->refresh();
}

// Ends the connection with an error state and lets the server react before the rig drops its
// pointer. With no tablet connected, it only refreshes the model.
void MainWindowRig::disconnect() {
    if (tablet) {
        tablet->setState(platform::ConnectionState::failed, platform::NetworkError::fromErrno(104));
        runtime.runUntilIdle();
        tablet.reset();
    }
    model->refresh();
}

MainWindowView::Collaborators MainWindowRig::collaborators() {
    DisplaySettingsEntry entry;
    // Copied now, so ownDisplaySettingsWindow must be set before the view is made. By contrast,
    // failSaves and clockSeconds are read at each call and can change under a living view; while
    // failSaves is true, the real save is skipped and the file stays as it was.
    entry.opensOwnWindow = ownDisplaySettingsWindow;
    entry.showOwnWindow = [this] { ++displaySettingsWindowOpens; };
    entry.openURL = [this](std::string_view url) { return shell.openUrl(std::string(url)); };
    return MainWindowView::Collaborators{
        .model = model,
        .presenter = presenter,
        .loginItem = loginItem,
        .firstRunStore = *firstRunStore,
        .trustedStore = server->trustedStore(),
        .saveDevices =
            [this, save = VideoStreamServer::savingTo(folder, defaults)](
                const std::vector<TrustedDevice>& devices) { return !failSaves && save(devices); },
        .displaySettings = entry,
        .updates = updates.get(),
        .openWindows = openWindows,
        .shell = shell,
        .look = look,
        .clock = [this] { return clockSeconds; },
    };
}

// The view's callbacks point into the rig, so the rig must outlive it.
std::unique_ptr<MainWindowView> MainWindowRig::makeView() {
    return std::make_unique<MainWindowView>(collaborators());
}

std::filesystem::path MainWindowRig::trustedFile() const {
    return folder.file(TrustedDeviceStore::fileName);
}

std::filesystem::path MainWindowRig::choicesFile() const {
    return folder.file(TabletDisplayChoicesStore::fileName);
}

} // namespace orvane::testsupport
