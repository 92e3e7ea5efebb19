#pragma once

#include "Orvane/link/RotationChannel.hpp"
#include "Orvane/shared/AdmissionTicket.hpp"
#include "Orvane/shared/AppliedChoices.hpp"
#include "Orvane/shared/ScreenArrangementRunning.hpp"
#include "Orvane/shared/TabletPosition.hpp"

#include <QCoroTask>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// What the display-settings window shows of the connected tablet.
struct ConnectedTabletDisplay {
    std::string deviceId;
    std::string name;
    AdmissionTicket ticket;
    RotationChannel rotationChannel;
    AppliedChoices applied;

    bool operator==(const ConnectedTabletDisplay&) const = default;
};

// The arrangement panel's host: runs screen moves and their undo one at a time with everything
// else that changes the stream. The panel keeps the ticket it showed and the undo it was given.
class ScreenArrangementHosting {
public:
    virtual ~ScreenArrangementHosting() = default;

    virtual QCoro::Task<ArrangementResult> moveScreen(ScreenDrop drop,
                                                      std::optional<AdmissionTicket> ticket) = 0;
    virtual QCoro::Task<bool> undoArrangement(ArrangementUndo undo,
                                              std::optional<AdmissionTicket> ticket) = 0;
};

// The display-settings window's host. Main thread only.
class DisplaySettingsHosting : public ScreenArrangementHosting {
public:
    // The session's virtual display; none outside a session.
    virtual std::optional<std::uint32_t> displayID() const = 0;
    virtual std::optional<ConnectedTabletDisplay> connectedTablet() const = 0;
    // The position the tablet's display ended at; none when nothing was moved.
    virtual QCoro::Task<std::optional<TabletPosition>>
    moveTabletDisplay(TabletPosition position) = 0;
    // True when the connected tablet was dropped.
    virtual QCoro::Task<bool> disconnectTablet() = 0;
};

} // namespace orvane
