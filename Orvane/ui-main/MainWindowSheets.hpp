#pragma once

// The main window's three sheets, shown one at a time over its content: "Add a tablet" (the
// tablet app's QR code and store link), "Paired tablets" (the list with removal) and "Settings"
// (open at login, check for updates, the tablet app, display settings). Each is a window-modal
// dialog drawn dark whatever the desktop's look, 440 wide, with a "Done" button that Return
// also presses. Main thread only.

#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/host/LoginItemSetting.hpp"
#include "Orvane/host/UpdateController.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/SwitchToggle.hpp"
#include "Orvane/ui-main/MainWindowCopy.hpp"
#include "Orvane/ui-main/PairedTabletsSection.hpp"
#include "Platform/shell/ApplicationShell.hpp"

#include <QAbstractButton>
#include <QDialog>
#include <QPushButton>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QVBoxLayout;

namespace orvane {

class QRCodeView;
class TokenLabel;
class GlassButton;

enum class MainWindowSheet { addTablet, tablets, settings };

// "addTablet", "tablets", "settings": the sheet's identity.
std::string_view rawValue(MainWindowSheet sheet);
std::optional<MainWindowSheet> mainWindowSheetFromRaw(std::string_view raw);

// The platform's bordered prominent button: the title in the accent's foreground on the accent.
class ProminentButton : public QPushButton {
public:
    explicit ProminentButton(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The common frame: the title, the content, and the buttons at the bottom right; padded 24,
// 440 wide, its height following the content.
// Places a dialog centred over its parent's window, wherever that window is. Qt keeps a dialog
// inside the screen it last knew its parent on, which on an X server whose screens were just
// rearranged may be another one than the parent shows on now.
void placeOverParent(QWidget& dialog);

class SheetFrame : public QDialog {
public:
    static constexpr int sheetWidth = 440;

    SheetFrame(MainWindowSheet sheet, const QString& title, QWidget* parent = nullptr);

    MainWindowSheet sheet() const { return sheet_; }
    QPushButton* doneButton() const { return done_; }
    TokenLabel* titleLabel() const { return title_; }

    // Opens over the main window.
    void setVisible(bool visible) override;

protected:
    // Puts the sheet's body between the title and the buttons.
    void setContent(QWidget* content);
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fitHeight();

    MainWindowSheet sheet_;
    QVBoxLayout* layout_;
    TokenLabel* title_;
    QPushButton* done_;
    bool fitting_ = false;
};

// "Get it on Google Play" with a trailing arrow, plain, in the accent: opens the store page.
class PlayStoreLinkButton : public QAbstractButton {
public:
    explicit PlayStoreLinkButton(platform::ApplicationShell& shell, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// An icon tile, a title with a wrapping detail under it, and a control at the trailing end at
// least 12 from the text; padded 12.
class SettingRow : public QWidget {
public:
    SettingRow(std::string icon, MainWindowCopy title, const QString& detail,
               ColorToken detailColour, QWidget* control, QWidget* parent = nullptr);

    QWidget* control() const { return control_; }

private:
    QWidget* control_;
};

class AddTabletSheet : public SheetFrame {
public:
    explicit AddTabletSheet(platform::ApplicationShell& shell, QWidget* parent = nullptr);
    QRCodeView* qrCode() const { return qrCode_; }

private:
    QRCodeView* qrCode_;
};

class TabletsSheet : public SheetFrame {
public:
    TabletsSheet(TrustedDeviceStore& store, SaveTrustedDevices save, bool clientConnected,
                 QWidget* parent = nullptr);
    PairedTabletsSection* section() const { return section_; }

private:
    PairedTabletsSection* section_;
};

class SettingsSheet : public SheetFrame {
public:
    struct Collaborators {
        std::shared_ptr<HostStateModel> model;
        LoginItemSetting& loginItem;
        DisplaySettingsEntry displaySettings;
        // Absent where the application has no updater.
        UpdateController* updates = nullptr;
        platform::ApplicationShell& shell;
    };

    explicit SettingsSheet(Collaborators collaborators, QWidget* parent = nullptr);
    ~SettingsSheet() override;

    SwitchToggle* loginToggle() const { return loginToggle_; }
    GlassButton* checkNowButton() const { return checkNow_; }
    QAbstractButton* displaySettingsButton() const { return displaySettings_; }
    QWidget* approvalLine() const { return approvalLine_; }
    GlassButton* openLoginItemsButton() const { return openLoginItems_; }
    TokenLabel* errorLine() const { return errorLine_; }
    // Says that this desktop has no display settings, after the row found none to open.
    TokenLabel* noDisplaySettingsLine() const { return noDisplaySettings_; }

    // Reads the login item and the host state again (also on each of their changes).
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    Collaborators c_;
    std::function<void()> previousLoginObserver_;
    HostStateModel::ObserverID hostObserver_ = 0;
    SwitchToggle* loginToggle_;
    GlassButton* checkNow_;
    QAbstractButton* displaySettings_;
    QWidget* approvalLine_;
    GlassButton* openLoginItems_;
    TokenLabel* errorLine_;
    TokenLabel* noDisplaySettings_;
};

} // namespace orvane
