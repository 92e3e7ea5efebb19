#pragma once

// The tray's popover: the host's status, the power control that starts, stops and retries
// streaming, the paired or connected tablet with its link and video facts, the missing
// permissions, and the rows that open the main window and display settings and quit. Always
// drawn dark, 320 wide. It redraws from the host state whenever a field changes; its own state
// is the name of the latest paired tablet. Main thread only.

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

class QAbstractButton;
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
    // The "Display Settings…" row.
    void openDisplaySettings();
    // The power control's press, by the serving state at that moment.
    void performPower();

    const MenuBarState& state() const { return state_; }
    const std::optional<std::string>& pairedTabletName() const { return pairedTabletName_; }
    // Redraws from the host state now (also done after each change of it).
    void rebuild();

    QAbstractButton* powerButton() const { return power_; }
    QAbstractButton* rowButton(const QString& title) const;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // How often a rebuild that waits for a held button looks again.
    static constexpr std::chrono::milliseconds heldButtonRecheck{50};

    void scheduleRebuild();
    void rebuildOnceReleased();

    std::shared_ptr<HostStateModel> model_;
    MainWindowPresenter& presenter_;
    const TrustedDeviceStore& trustedStore_;
    DisplaySettingsEntry displaySettings_;
    platform::ApplicationShell& shell_;
    HostStateModel::ObserverID observer_ = 0;
    std::optional<std::string> pairedTabletName_;
    MenuBarState state_;
    bool rebuildPending_ = false;
    QVBoxLayout* layout_ = nullptr;
    QWidget* body_ = nullptr;
    QAbstractButton* power_ = nullptr;
};

} // namespace orvane
