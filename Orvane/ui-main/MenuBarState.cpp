/*
 * Condenses the host model into one plain value that the popover can compare and draw, and decides
 * what a press of the power control means. The model is read once into a status object, which
 * supplies the pill and, where it has one, the caption; the rest is filled in from the model and
 * the chosen tablet name. The name of the latest paired tablet is worked out separately from the
 * device store and passed in by the caller. Power titles and power actions are two switches over
 * the same serving states, so a change to one usually needs the other.
 */
#include "Orvane/ui-main/MenuBarState.hpp"

#include <vector>

namespace orvane {

namespace {

std::string powerTitleFor(HostServingState state) {
    switch (state) {
    case HostServingState::streaming:
        return "Stop";
    case HostServingState::recovering:
        return "Recovering…";
    case HostServingState::failed:
        return "Retry";
    case HostServingState::idle:
    case HostServingState::pausedAsleep:
        return "Start";
    }
    return "Start";
}

// The caption when the status gives none: the serving state's word, or the summary's.
std::string stateWord(HostServingState state, const HostStatusSummary& summary) {
    // The serving state wins where it has a word of its own. Idle and streaming break out of the
    // switch, and the summary then chooses: an idle host whose summary is Listening reads
    // "Listening for a signal…".
    switch (state) {
    case HostServingState::pausedAsleep:
        return "Paused (asleep)";
    case HostServingState::recovering:
        return "Recovering…";
    case HostServingState::failed:
        return "Recovery failed";
    case HostServingState::idle:
    case HostServingState::streaming:
        break;
    }
    if (std::holds_alternative<HostStatusSummary::Listening>(summary.value)) {
        return "Listening for a signal…";
    }
    if (std::holds_alternative<HostStatusSummary::Streaming>(summary.value)) {
        return "Streaming";
    }
    if (std::holds_alternative<HostStatusSummary::Error>(summary.value)) {
        return "Error";
    }
    return "Idle";
}

} // namespace

MenuBarState menuBarState(const HostStateModel& model,
                          const std::optional<std::string>& pairedTabletName,
                          std::string_view languageCode) {
    PopoverStatus status;
    status.permission = model.permission();
    status.servingState = model.servingState();
    status.summary = model.statusSummary();
    // The name is taken only while a client is connected; otherwise it stays empty and the paired
    // name can step in below.
    if (model.clientConnected()) {
        status.connectedTabletName = model.connectedDeviceName();
    }
    status.pairedTabletName = pairedTabletName;

    MenuBarState state;
    state.pill = status.pill();
    state.powerTitle = powerTitleFor(status.servingState);
    const auto caption = status.caption();
    state.caption =
        caption ? std::string(text(*caption)) : stateWord(status.servingState, status.summary);
    // Whether the control can be pressed is the model's decision and isn't derived from the title
    // or from powerAction.
    state.powerEnabled = model.startStopEnabled();
    state.connected = model.clientConnected();

    // A connected tablet's name goes before the paired one, which also fills in when the connected
    // one has no name.
    const std::optional<std::string> name =
        status.connectedTabletName ? status.connectedTabletName : pairedTabletName;
    // Missing permission is tested first, so it hides the tablet area even when a name is known,
    // and the module texts keep their empty defaults.
    if (status.permission == ScreenRecordingStatus::notGranted) {
        state.tabletArea = TabletArea::none;
    } else if (name) {
        state.tabletArea = TabletArea::modules;
        state.tabletName = *name;
        if (!state.connected) {
            state.tabletDetail = "Paired · not connected";
        }
        // The connection module follows the transport, not the connected flag; a paired tablet
        // with no transport shows "None yet" and the hint beside it.
        const auto transport = model.connectedTransport();
        if (!transport) {
            state.connectionSymbol = "antenna.radiowaves.left.and.right";
            state.connectionTitle = text(MenuBarCopy::connectionNone);
            state.connectionDetail = text(MenuBarCopy::connectionNoneDetail);
        } else if (*transport == Transport::usb) {
            state.connectionSymbol = "cable.connector";
            state.connectionTitle = text(MenuBarCopy::connectionUSB);
            state.connectionDetail = text(MenuBarCopy::extendedDisplay);
        } else {
            state.connectionSymbol = "wifi";
            state.connectionTitle = "Wi-Fi";
            state.connectionDetail = text(MenuBarCopy::extendedDisplay);
        }
        state.factsLine = tabletFactsLine(model.tabletDecoderFacts(),
                                          model.deliveryFramesPerSecond(), languageCode);
    } else {
        state.tabletArea = TabletArea::addFirstTablet;
    }
    return state;
}

PowerAction powerAction(HostServingState state) {
    switch (state) {
    case HostServingState::streaming:
        return PowerAction::stop;
    // Recovery is already under way, so a press does nothing, in step with the "Recovering…"
    // title.
    case HostServingState::recovering:
        return PowerAction::none;
    case HostServingState::failed:
        return PowerAction::retry;
    case HostServingState::idle:
    case HostServingState::pausedAsleep:
        return PowerAction::start;
    }
    return PowerAction::none;
}

std::optional<std::string> latestPairedTabletName(const TrustedDeviceStore& store) {
    std::vector<TrustedDevice> devices;
    for (const auto& [id, device] : store.devicesById()) {
        devices.push_back(device);
    }
    // Sorting comes before any pointer into the vector is taken, and it settles which of several
    // equally late tablets is met first.
    sortTrustedDevicesByPairedAt(devices);
    if (devices.empty()) {
        return std::nullopt;
    }
    const TrustedDevice* candidate = &devices.front();
    for (const auto& device : devices) {
        // The strict comparison keeps the earlier candidate on a tie: for pairing times 5, 9, 9 it
        // moves to the first 9 and stays there. The result is the latest time whichever way the
        // list is sorted.
        if (candidate->pairedAt < device.pairedAt) {
            candidate = &device;
        }
    }
    return candidate->name;
}

} // namespace orvane
