#pragma once

// The content of the main window (window id "main"): the hero illustration with its caption,
// the start/stop button with the host's status and error, the permission banners, the
// first-run guide while it shows, and a bottom bar whose buttons open the add-tablet, tablets
// and settings sheets or the display settings. Three layouts: welcome (nothing paired yet, or
// the first-run guide showing), paired (tablets paired, none connected) and connected. Always
// drawn dark. Main thread only.

#include "Orvane/host/AppWindows.hpp"
#include "Orvane/host/HostFirstRunStore.hpp"
#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/host/LoginItemSetting.hpp"
#include "Orvane/host/UpdateController.hpp"
#include "Orvane/ui-main/HeroStage.hpp"
#include "Orvane/ui-main/MainWindowPresenter.hpp"
#include "Orvane/ui-main/MainWindowSheets.hpp"
#include "Orvane/ui-main/PairedTabletsSection.hpp"
#include "Platform/shell/ApplicationShell.hpp"
#include "Platform/shell/DesktopLook.hpp"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QBoxLayout;
class QShortcut;
class QHBoxLayout;
class QVBoxLayout;

namespace orvane {

class GlassButton;
class HeroPillButton;
class HostErrorSlot;
class HostStatusLabel;
class TokenLabel;

enum class MainWindowLayout { welcome, paired, connected };

// The pill button's title, fill and action by serving state.
struct HeroAction {
    enum class Command { start, stop, none, retry };
    const char* title;
    bool filled;
    Command command;
};
HeroAction heroAction(HostServingState state);

class MainWindowView : public QWidget {
public:
    static constexpr int defaultWidth = 800;
    static constexpr int defaultHeight = 520;
    static constexpr int minimumWidth = 760;
    static constexpr int minimumHeight = 500;

    struct Collaborators {
        std::shared_ptr<HostStateModel> model;
        MainWindowPresenter& presenter;
        LoginItemSetting& loginItem;
        HostFirstRunStore& firstRunStore;
        TrustedDeviceStore& trustedStore;
        SaveTrustedDevices saveDevices;
        DisplaySettingsEntry displaySettings;
        // Absent where the application has no updater.
        UpdateController* updates = nullptr;
        OpenAppWindows& openWindows;
        platform::ApplicationShell& shell;
        platform::DesktopLook& look;
        // Seconds since the reference date, for the hero's animation.
        std::function<double()> clock;
    };

    explicit MainWindowView(Collaborators collaborators, QWidget* parent = nullptr);
    ~MainWindowView() override;

    MainWindowLayout layout() const;
    void reloadPairedDevices();
    void presentSheet(MainWindowSheet sheet);
    void openDisplaySettings();

    void handleAppear();
    void handleDisappear();
    void handlePendingSection(std::optional<MainWindowSection> section);

    // Reads the host state, the presenter and the paired list again and updates every part.
    void refresh();

    // ---- What the view shows (for tests and pictures) -----------------------------------------
    const std::vector<TrustedDevice>& pairedDevices() const { return pairedDevices_; }
    std::optional<MainWindowSheet> sheet() const { return sheet_; }
    SheetFrame* sheetWindow() const { return sheetWindow_; }
    HeroStage* heroStage() const { return hero_; }
    HeroPillButton* actionButton() const { return action_; }
    HostStatusLabel* statusLabel() const { return statusLabel_; }
    TokenLabel* connectionLine() const { return connectionLine_; }
    HostErrorSlot* errorSlot() const { return errorSlot_; }
    QWidget* firstRunSteps() const { return steps_; }
    // The permission banners, in order.
    std::vector<QWidget*> banners() const;
    QWidget* firstRunFooter() const { return footer_; }
    QWidget* actionBar() const { return actionBar_; }
    // The action bar's first button (Display Settings… or Add a tablet), when it shows one.
    GlassButton* firstBarButton() const;
    GlassButton* tabletsButton() const { return tabletsButton_; }
    // The number on the Tablets button's badge.
    int tabletsBadgeCount() const;
    GlassButton* settingsButton() const { return barSettings_; }
    GlassButton* footerSettingsButton() const { return footerSettings_; }
    // Quit, offered where no tray shows the application (in the action bar, or in the first-run
    // footer).
    GlassButton* barQuitButton() const { return barQuit_; }
    GlassButton* footerQuitButton() const { return footerQuit_; }
    // The notice that this desktop has no display settings to open, shown after the link to
    // them found nothing.
    QWidget* noDisplaySettingsNotice() const { return noDisplaySettings_; }
    // The caption under the hero's tablet, as its lines of text.
    QStringList heroCaptionTexts() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void onModelChange(HostStateProperty property);
    void rebuildCaption();
    void rebuildBanners();
    void sheetClosed(SheetFrame* closed);
    void runAction();
    void showDisplaySettingsOpened(bool opened);

    Collaborators c_;
    std::vector<TrustedDevice> pairedDevices_;
    std::optional<MainWindowSheet> sheet_;
    QPointer<SheetFrame> sheetWindow_;
    bool appeared_ = false;

    HostStateModel::ObserverID modelObserver_ = 0;
    platform::Observed<bool>::ObserverID firstRunObserver_ = 0;
    platform::Observed<std::optional<MainWindowSection>>::ObserverID sectionObserver_ = 0;
    platform::Observed<bool>::ObserverID trayObserver_ = 0;

    HeroStage* hero_;
    std::string captionKey_;
    QWidget* steps_;
    HeroPillButton* action_;
    HostStatusLabel* statusLabel_;
    TokenLabel* connectionLine_;
    HostErrorSlot* errorSlot_;
    QVBoxLayout* bannerStack_;
    std::vector<std::string> bannerIds_;
    std::vector<QWidget*> banners_;
    QWidget* footer_;
    TokenLabel* footerHint_;
    GlassButton* footerSettings_;
    GlassButton* footerQuit_;
    QWidget* actionBar_;
    GlassButton* displaySettingsButton_;
    GlassButton* addTabletButton_;
    GlassButton* tabletsButton_;
    GlassButton* barSettings_;
    GlassButton* barQuit_;
    QShortcut* quitShortcut_;
    QWidget* noDisplaySettings_;
};

} // namespace orvane
