#pragma once

// The display-settings window's content: the header naming the tablet, the arrangement canvas,
// the hint or status line, the no-tablet note, the panel of rows, the could-not-apply notice
// and the row that opens the desktop's own display settings. Reads the controller and the host
// state, hands every edit to the controller or the arrangement panel, and reloads the controller
// when it appears and when the host's connection or serving state changes. Follows the desktop's
// appearance. Main thread only.
//
// `DisplaySettingsWindowContent` is the "display-settings" window: the view when there is a
// controller, empty otherwise. `DisplaySettingsWindowPresenter` opens it.

#include "Orvane/host/AppWindows.hpp"
#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/ui-kit/NameLabel.hpp"
#include "Orvane/ui-settings/DisplaySettingsController.hpp"
#include "Orvane/ui-settings/PanelStateModel.hpp"
#include "Platform/shell/DesktopLook.hpp"

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

class QAbstractButton;
class QLabel;

namespace orvane {

class GuidanceLine;
class InfoChip;
class OpacityVeil;
class ResolutionRow;
class RotationRow;
class ScreenArrangementView;
class TextSizeRow;
class TokenLabel;

// The hint under the canvas for a panel state, in the language of `language`.
std::string displaySettingsHintText(const PanelHint& hint, std::size_t screenCount,
                                    std::string_view language);

class DisplaySettingsView : public QWidget {
public:
    static constexpr int fixedWidth = 500;

    struct Collaborators {
        std::shared_ptr<DisplaySettingsController> controller;
        std::shared_ptr<HostStateModel> hostState;
        DisplaySettingsEntry entry;
        OpenAppWindows& openWindows;
        platform::DesktopLook& look;
        // The preferred language's identifier, read each time a translated text is built.
        std::function<std::string()> language;
    };

    explicit DisplaySettingsView(Collaborators collaborators, QWidget* parent = nullptr);
    ~DisplaySettingsView() override;
    DisplaySettingsView(const DisplaySettingsView&) = delete;
    DisplaySettingsView& operator=(const DisplaySettingsView&) = delete;

    // Fixed width; the height its content needs at that width.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Reads the models again and updates every part.
    void refresh();
    const PanelStateModel& state() const { return state_; }

    // ---- The parts (for tests and pictures) ----------------------------------------------------
    ScreenArrangementView* canvas() const { return canvas_; }
    RotationRow* rotationRow() const { return rotationRow_; }
    TextSizeRow* textSizeRow() const { return textSizeRow_; }
    ResolutionRow* resolutionRow() const { return resolutionRow_; }
    QWidget* rowsPanel() const { return rowsPanel_; }
    double rowsOpacity() const;
    NameLabel* headerTitle() const { return headerTitle_; }
    // The chip of the tablet's link, when one is shown.
    InfoChip* linkChip() const;
    TokenLabel* rememberedLabel() const { return remembered_; }
    QString hintText() const;
    QAbstractButton* undoButton() const { return undo_; }
    QWidget* noTabletNote() const { return note_; }
    GuidanceLine* couldNotApply() const { return couldNotApply_; }
    QAbstractButton* systemSettingsButton() const { return systemSettings_; }
    // The line under it that says this desktop has no display settings to open.
    GuidanceLine* noSystemSettingsLine() const { return noSystemSettings_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void disappeared();
    void fitHeight();
    std::string language() const;

    Collaborators c_;
    PanelStateModel state_;
    bool appeared_ = false;
    std::vector<std::function<void()>> unobserve_;

    QWidget* header_;
    NameLabel* headerTitle_;
    InfoChip* usbChip_;
    InfoChip* wifiChip_;
    TokenLabel* remembered_;
    ScreenArrangementView* canvas_;
    TokenLabel* hint_;
    QWidget* lineRow_;
    TokenLabel* line_;
    QAbstractButton* undo_;
    QWidget* note_;
    TokenLabel* noteText_;
    QWidget* rowsPanel_;
    OpacityVeil* rowsOpacity_;
    RotationRow* rotationRow_;
    TextSizeRow* textSizeRow_;
    ResolutionRow* resolutionRow_;
    GuidanceLine* couldNotApply_;
    QAbstractButton* systemSettings_;
    GuidanceLine* noSystemSettings_;
};

// The "display-settings" window: titled "Display Settings", sized to its content.
class DisplaySettingsWindowContent : public QWidget {
public:
    // Without a controller the window is empty.
    DisplaySettingsWindowContent(std::optional<DisplaySettingsView::Collaborators> collaborators,
                                 QWidget* parent = nullptr);

    DisplaySettingsView* view() const { return view_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DisplaySettingsView* view_ = nullptr;
};

// Opens the display-settings window through the shared window path (the open-window set, the
// activation policy, the window-opening action handed over by the tray item, requests before
// that carried out once).
class DisplaySettingsWindowPresenter : public WindowPresenter {
public:
    DisplaySettingsWindowPresenter(OpenAppWindows& openWindows, platform::ApplicationShell& shell,
                                   platform::Runtime& runtime)
        : WindowPresenter(AppWindow::displaySettings, openWindows, shell, runtime) {}
};

} // namespace orvane
