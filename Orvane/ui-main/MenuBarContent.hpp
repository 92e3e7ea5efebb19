#pragma once

// The tray's popover: the host's status, the power control that starts, stops and retries
// streaming, the paired or connected tablet with its link and video facts, the missing
// permissions, and the rows that open the main window and display settings and quit (with a
// line under them where no display settings program opens). Always drawn dark, 320 wide. When
// the host state changes it compares what it would show with what it shows and changes only
// that, so that focus, hover and tooltips survive a streaming tablet's once-a-second updates;
// off screen it changes nothing until it comes back. Its own state is the name of the latest
// paired tablet. Main thread only.

#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/link/TrustedDeviceStore.hpp"
#include "Orvane/ui-main/MainWindowPresenter.hpp"
#include "Orvane/ui-main/MenuBarState.hpp"
#include "Platform/shell/ApplicationShell.hpp"

#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace orvane {

class MenuBarContent : public QWidget {
public:
    static constexpr int width = 320;

    MenuBarContent(std::shared_ptr<HostStateModel> model, MainWindowPresenter& presenter,
                   const TrustedDeviceStore& trustedStore, DisplaySettingsEntry displaySettings,
                   platform::ApplicationShell& shell, QWidget* parent = nullptr);
    ~MenuBarContent() override;

    // Recomputes the name of the latest paired tablet.
    void refreshPairedTabletName();
    // The "Display Settings…" row; where nothing opens, the line under the rows says so.
    void openDisplaySettings();
    // The power control's press, by the serving state at that moment.
    void performPower();

    // What the widgets show now.
    const MenuBarState& state() const { return state_; }
    const std::optional<std::string>& pairedTabletName() const { return pairedTabletName_; }
    // Brings what is shown up to date with the host state now (also done after each change of
    // it while the popover is on screen, and when it comes on screen).
    void rebuild();
    // Called before the popover is placed, so that it is placed at the size it shows with.
    void prepareToShow();

    QAbstractButton* powerButton() const;
    QAbstractButton* rowButton(const QString& title) const;
    QLabel* noDisplaySettingsLine() const { return noDisplaySettings_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    class Pill;
    class PowerCard;

    // How often a change that would replace a held button looks again.
    static constexpr std::chrono::milliseconds heldButtonRecheck{50};

    // A warning as drawn: its id, message and button title.
    using WarningFace = std::vector<std::string>;

    void scheduleUpdate();
    void applyOnceReleased();
    void buildFixedParts();
    void rebuildTabletArea();
    void rebuildWarnings(std::vector<WarningFace> faces);
    static bool holdsButton(const QWidget* section);

    std::shared_ptr<HostStateModel> model_;
    MainWindowPresenter& presenter_;
    const TrustedDeviceStore& trustedStore_;
    DisplaySettingsEntry displaySettings_;
    platform::ApplicationShell& shell_;
    HostStateModel::ObserverID observer_ = 0;
    std::optional<std::string> pairedTabletName_;
    MenuBarState state_;
    bool applied_ = false;
    std::vector<WarningFace> warningFaces_;
    bool updatePending_ = false;
    // Changes that came while the popover was off screen; drawn when it comes back.
    bool stale_ = false;
    QVBoxLayout* stack_ = nullptr;
    Pill* pill_ = nullptr;
    PowerCard* power_ = nullptr;
    QWidget* tabletArea_ = nullptr;
    QWidget* facts_ = nullptr;
    QWidget* warnings_ = nullptr;
    QLabel* noDisplaySettings_ = nullptr;
};

} // namespace orvane
