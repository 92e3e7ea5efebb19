// The main window in its layouts and each of its sheets, over the host-state fixtures the main
// window's tests use: real in-memory tablet connections, the paired list in files of a
// throwaway folder.

#include "Orvane/ui-main/MainWindowSheets.hpp"
#include "Orvane/ui-main/MainWindowView.hpp"
#include "Orvane/ui-main/MenuBarContent.hpp"
#include "Platform/system/PlatformWords.hpp"
#include "tests/support/MainWindowRig.hpp"
#include "tools/screenshots/RenderToFile.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <utility>

namespace orvane {
namespace {

using testsupport::MainWindowRig;
using testsupport::pairedTablet;

// Shared by the scenes of renderMainWindow(): one output folder and one running count, which
// becomes the function's result.
struct Shots {
    QString folder;
    int written = 0;

    // A picture that renderToFile() reports as not written leaves the count as it was and the run
    // goes on, so one failure costs one file and not those after it.
    void save(QWidget& widget, const QString& name, double ratio = 2.0) {
        if (renderToFile(widget, folder, name, ratio)) {
            ++written;
        }
    }
};

// The scenes connect by these ids: tab-a over USB and while recovering, tab-b over Wi-Fi. Changing
// an id here means changing the connect() calls too.
std::vector<TrustedDevice> threeTablets() {
    return {pairedTablet("tab-a", "Kitchen Tab", 790'000'000),
            pairedTablet("tab-b", "Studio Tab S9", 800'000'000),
            pairedTablet("tab-c", "Galaxy Tab of a very long name that does not fit", 810'000'000)};
}

// One rig with its own folder and the views made from it. What a scene needs at build time is set
// on the rig before show(). In renderMainWindow() the view or popover is declared after its Scene,
// so it is destroyed before the rig it was made from.
struct Scene {
    explicit Scene(std::vector<TrustedDevice> paired)
        : rig(std::move(paired), std::filesystem::path(dir.path().toStdString())) {
        rig.look.setAppearance(Appearance::light); // the window stays dark regardless
        // A starting value that a scene may replace before show(), as the USB one does with 0.9.
        rig.clockSeconds = 0.5;
    }
    // Builds the view from the rig as it stands at this moment; a change made to the rig later has
    // to reach a window that already exists. The events are run once so that the pending show and
    // layout work is done before the caller draws.
    std::unique_ptr<MainWindowView> show() {
        auto view = rig.makeView();
        view->resize(MainWindowView::defaultWidth, MainWindowView::defaultHeight);
        view->show();
        QApplication::processEvents();
        return view;
    }

    // Must stay above the rig. Members are constructed in declaration order, and the rig's
    // initialiser reads this folder's path; they are destroyed in reverse, so the rig is gone
    // before the folder is deleted.
    QTemporaryDir dir;
    MainWindowRig rig;
};

// The control after `from` that Tab moves to.
QWidget* nextTabStop(QWidget* from) {
    QWidget* widget = from->nextInFocusChain();
    // Qt's focus chain is a ring, so coming back to the start means that no other control
    // qualifies. The guard ends the walk after 1000 steps in any case.
    for (int guard = 0; guard < 1000 && widget != from; ++guard) {
        // The chain also holds labels, containers and controls on hidden pages, which Tab skips.
        // Visibility is asked relative to the window, so the answer doesn't depend on the window
        // itself being shown.
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() &&
            widget->isVisibleTo(widget->window())) {
            return widget;
        }
        widget = widget->nextInFocusChain();
    }
    // With no other stop the caller gets its own widget back, never null, so the result can go
    // straight to tabTo().
    return from;
}

// The keyboard focus on `control`, as Tab leaves it.
void tabTo(QWidget& window, QWidget* control) {
    // Activation is a request that the window system answers later, and a widget gains the
    // keyboard focus only in an active window. The loop therefore polls, up to 100 × 5 ms, about
    // half a second, and then carries on even if the window is still inactive.
    window.activateWindow();
    for (int i = 0; i < 100 && !window.isActiveWindow(); ++i) {
        QApplication::processEvents();
        QThread::msleep(5);
    }
    control->setFocus(Qt::TabFocusReason);
    // What a Tab press marks on the window: its focus came from the keyboard.
    window.setAttribute(Qt::WA_KeyboardFocusChange);
    QApplication::processEvents();
}

// Without an entry the popover gets an empty one; the scene about missing desktop settings passes
// the rig's own instead. It is built on the rig's parts, so the rig has to outlive it.
// prepareToShow() comes before show(), so the first drawing already has its result.
std::unique_ptr<MenuBarContent> popover(MainWindowRig& rig, DisplaySettingsEntry entry = {}) {
    auto content = std::make_unique<MenuBarContent>(
        rig.model, rig.presenter, rig.server->trustedStore(), std::move(entry), rig.shell);
    content->prepareToShow();
    content->show();
    QApplication::processEvents();
    return content;
}

// Names a stranger can send: a flood of combining marks, line breaks, a direction override and
// quotes that write a sentence.
std::vector<TrustedDevice> hostileTablets() {
    std::string marks = "A";
    // U+0301 takes two bytes in UTF-8, so the name is 1 + 2 × 32,767 = 65,535 bytes long, the most
    // a 16-bit length can count, yet it reads as one letter under a pile of accents.
    for (int i = 0; i < 32'767; ++i) {
        marks += "\u0301";
    }
    std::string lines = "Tab";
    // Kept as they are, the breaks would make a name 201 lines tall.
    for (int i = 0; i < 200; ++i) {
        lines += "\nlet";
    }
    // After U+202E text is drawn right to left, so "gnp.exe" reads as "exe.png". The last name
    // closes a quotation and opens another: put between quotes in a message, it would read as
    // “Mia’s Pad” is already paired. “Allow”.
    return {pairedTablet("tab-a", marks, 790'000'000), pairedTablet("tab-b", lines, 800'000'000),
            pairedTablet("tab-c", "\u202Egnp.exe", 805'000'000),
            pairedTablet("tab-d", "Mia’s Pad” is already paired. “Allow", 810'000'000)};
}

} // namespace

// Each block builds its own Scene, so nothing set for one picture reaches the next and blocks can
// be added or reordered freely. Within a block the order matters: rig state, then the connection,
// then show(), then the pictures.
int renderMainWindow(const QString& folder) {
    Shots shots{folder};
    {
        Scene scene(hostileTablets());
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-hostile-paired"));
        view->presentSheet(MainWindowSheet::tablets);
        shots.save(*view->sheetWindow(), QStringLiteral("sheet-tablets-hostile"));
    }
    {
        Scene scene(hostileTablets());
        scene.rig.host.state = HostServingState::streaming;
        scene.rig.host.encoder = true;
        // tab-b is the name with 200 line breaks, so here the connected layout has to find room
        // for it.
        scene.rig.connect("tab-b", Transport::wifi);
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-hostile-connected"));
    }
    {
        Scene scene({});
        scene.rig.showFirstRun();
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-welcome-first-run"));
    }
    {
        // A launch whose data folder another user made first: the window opens, then says why.
        Scene scene({});
        auto view = scene.show();
        // Raised after show(), so the message has to reach a window that is already built; the
        // events are run before the picture for that reason.
        scene.rig.model->showProblem(
            std::string(platform::platformText(platform::PlatformText::foldersRefused)) +
            "/tmp/shared/Orvane belongs to another user (nobody)");
        QApplication::processEvents();
        shots.save(*view, QStringLiteral("main-window-folders-refused"));
    }
    {
        // The same reason already there when the window is built, as on a window opened again.
        Scene scene({});
        // Raised before show(), so the view finds the problem while it is being built. The path is
        // also longer than in the scene above, which makes the message take more room.
        scene.rig.model->showProblem(
            std::string(platform::platformText(platform::PlatformText::foldersRefused)) +
            "/tmp/shared/a/folder/whose/path/runs/on/for/a/while/Orvane belongs to another "
            "user (nobody)");
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-error-at-build"));
    }
    {
        Scene scene({});
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-welcome"));
        view->presentSheet(MainWindowSheet::tablets);
        shots.save(*view->sheetWindow(), QStringLiteral("sheet-tablets-empty"));
    }
    {
        Scene scene(threeTablets());
        scene.rig.screenRecordingGranted = false;
        // Between the changed permission and show(), so that the view is built from the refreshed
        // state.
        scene.rig.refresh();
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-paired-no-permission"));
    }
    {
        Scene scene(threeTablets());
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-paired"));
        view->presentSheet(MainWindowSheet::addTablet);
        shots.save(*view->sheetWindow(), QStringLiteral("sheet-add-tablet"));
        // Presenting a sheet while another is open replaces what sheetWindow() returns, so it is
        // asked again after each presentSheet() and no earlier pointer is reused.
        view->presentSheet(MainWindowSheet::tablets);
        shots.save(*view->sheetWindow(), QStringLiteral("sheet-tablets"));
        // Set only after the ordinary pictures are taken. remove() is then called directly,
        // without the confirmation that requestRemoval() brings up, so the failed save shows in
        // the sheet itself.
        scene.rig.failSaves = true;
        auto* tablets = dynamic_cast<TabletsSheet*>(view->sheetWindow());
        tablets->section()->remove(tablets->section()->devices().front());
        shots.save(*view->sheetWindow(), QStringLiteral("sheet-tablets-save-failed"));
        view->presentSheet(MainWindowSheet::settings);
        shots.save(*view->sheetWindow(), QStringLiteral("sheet-settings"));
    }
    {
        // Two paired; one removed through its confirmation: the sheet keeps the other row and the
        // window behind it follows at once.
        Scene scene({pairedTablet("tab-a", "Kitchen Tab", 790'000'000),
                     pairedTablet("tab-b", "Studio Tab S9", 800'000'000)});
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-two-paired"));
        view->presentSheet(MainWindowSheet::tablets);
        QApplication::processEvents();
        auto* tablets = dynamic_cast<TabletsSheet*>(view->sheetWindow());
        shots.save(*tablets, QStringLiteral("sheet-tablets-two"));
        PairedTabletsSection& section = *tablets->section();
        // Returns with the confirmation still open, which lets the box be drawn and then answered
        // from here.
        section.requestRemoval(section.devices().back());
        QApplication::processEvents();
        // Without a box the removal is skipped, but the two pictures after it are still taken.
        if (QMessageBox* box = section.confirmation()) {
            shots.save(*box, QStringLiteral("confirm-remove-tablet"));
            for (QAbstractButton* button : box->buttons()) {
                // The button is found by its role, so the wording of the box can change without
                // touching this.
                if (box->buttonRole(button) == QMessageBox::DestructiveRole) {
                    button->click();
                }
            }
        }
        QApplication::processEvents();
        shots.save(*view->sheetWindow(), QStringLiteral("sheet-tablets-one"));
        shots.save(*view, QStringLiteral("main-window-behind-sheet-one"));
    }
    {
        Scene scene(threeTablets());
        scene.rig.loginService.current = platform::LoginItemStatus::requiresApproval;
        // The updater and the login item are set up before refresh() and show(); the failing
        // change follows once the window is there, and the sheet is presented last, so it opens
        // with the error already present.
        scene.rig.updates->startUpdater();
        scene.rig.updater->canCheck = true;
        scene.rig.refresh();
        auto view = scene.show();
        // A failed change leaves its error line; the service still waits for approval.
        scene.rig.loginService.failWith = "Could not write the autostart entry";
        scene.rig.loginItem.setEnabled(true);
        view->presentSheet(MainWindowSheet::settings);
        shots.save(*view->sheetWindow(), QStringLiteral("sheet-settings-approval-and-error"));
    }
    {
        Scene scene(threeTablets());
        scene.rig.host.state = HostServingState::streaming;
        scene.rig.host.encoder = true;
        scene.rig.connect("tab-b", Transport::wifi);
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-connected-wifi"));
    }
    {
        Scene scene(threeTablets());
        scene.rig.host.state = HostServingState::streaming;
        scene.rig.host.encoder = true;
        scene.rig.connect("tab-a", Transport::usb);
        // Replaces the 0.5 from Scene's constructor, and does so before the view is built.
        scene.rig.clockSeconds = 0.9;
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-connected-usb"));
    }
    {
        // Without a display-settings window of its own, on a desktop with no display settings
        // to open: the window, its settings sheet and the popover say so.
        Scene scene(threeTablets());
        // Both switches come before show() and before collaborators() is asked for the popover's
        // entry, so the window, the sheet and the popover are all made under the same conditions.
        scene.rig.ownDisplaySettingsWindow = false;
        scene.rig.shell.urlsOpen = false;
        scene.rig.host.state = HostServingState::streaming;
        scene.rig.host.encoder = true;
        scene.rig.connect("tab-b", Transport::wifi);
        auto view = scene.show();
        view->openDisplaySettings();
        QApplication::processEvents();
        shots.save(*view, QStringLiteral("main-window-no-desktop-display-settings"));
        view->presentSheet(MainWindowSheet::settings);
        // The cast is unchecked and holds because the settings sheet was presented on the line
        // above.
        auto* sheet = static_cast<SettingsSheet*>(view->sheetWindow());
        sheet->displaySettingsButton()->click();
        QApplication::processEvents();
        shots.save(*sheet, QStringLiteral("sheet-settings-no-desktop-display-settings"));
        // And the popover, under its rows.
        auto content = popover(scene.rig, scene.rig.collaborators().displaySettings);
        content->openDisplaySettings();
        QApplication::processEvents();
        shots.save(*content, QStringLiteral("popover-no-desktop-display-settings"));
    }
    {
        // The popover while a tablet streams: the link glyph's bar, the lit power card, the
        // keyboard focus on the power control and then on a row.
        Scene scene(threeTablets());
        scene.rig.host.state = HostServingState::streaming;
        scene.rig.host.encoder = true;
        scene.rig.connect("tab-b", Transport::wifi);
        auto content = popover(scene.rig);
        shots.save(*content, QStringLiteral("popover-streaming-wifi"));
        tabTo(*content, content->powerButton());
        shots.save(*content, QStringLiteral("popover-streaming-focus-power"));
        // The row is looked up by its label, so a change to that text, its single ellipsis
        // character included, has to be made here too.
        tabTo(*content, content->rowButton(QStringLiteral("Open Orvane…")));
        shots.save(*content, QStringLiteral("popover-streaming-focus-row"));
    }
    {
        Scene scene(threeTablets());
        scene.rig.host.state = HostServingState::streaming;
        scene.rig.host.encoder = true;
        scene.rig.connect("tab-a", Transport::usb);
        auto content = popover(scene.rig);
        shots.save(*content, QStringLiteral("popover-streaming-usb"));
    }
    {
        // Keyboard focus in the main window and its sheets.
        Scene scene(threeTablets());
        auto view = scene.show();
        // The search starts at the window itself, so it yields the first stop in the chain;
        // starting again from that control yields the second.
        QWidget* first = nextTabStop(view.get());
        tabTo(*view, first);
        shots.save(*view, QStringLiteral("main-window-focus-first"));
        tabTo(*view, nextTabStop(first));
        shots.save(*view, QStringLiteral("main-window-focus-second"));
        for (const auto& [sheet, name] :
             {std::pair{MainWindowSheet::settings, "sheet-settings-focus"},
              std::pair{MainWindowSheet::addTablet, "sheet-add-tablet-focus"},
              std::pair{MainWindowSheet::tablets, "sheet-tablets-focus"}}) {
            view->presentSheet(sheet);
            QWidget* window = view->sheetWindow();
            // Each sheet is a window with its own focus chain, so the search begins anew from the
            // sheet and not from the main window.
            tabTo(*window, nextTabStop(window));
            shots.save(*window, QString::fromLatin1(name));
        }
    }
    {
        Scene scene(threeTablets());
        scene.rig.host.state = HostServingState::recovering;
        scene.rig.refresh();
        scene.rig.connect("tab-a", Transport::wifi);
        scene.rig.look.setReduceMotion(true);
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-recovering-reduced-motion"));
    }
    {
        // A desktop without a tray: the window offers Quit, and the updates row says where
        // updates come from.
        Scene scene({});
        scene.rig.showFirstRun();
        // Changed before show(), so the window is built as one without a tray.
        scene.rig.openWindows.inTray.set(false);
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-welcome-first-run-without-tray"));
    }
    {
        Scene scene(threeTablets());
        scene.rig.openWindows.inTray.set(false);
        scene.rig.updater->elsewhere = "Updates come with the system’s package manager.";
        scene.rig.updates->startUpdater();
        scene.rig.refresh();
        auto view = scene.show();
        shots.save(*view, QStringLiteral("main-window-paired-without-tray"));
        view->presentSheet(MainWindowSheet::settings);
        shots.save(*view->sheetWindow(), QStringLiteral("sheet-settings-package-manager"));
    }
    // The number of pictures written, not attempted: a total lower than expected means that a save
    // failed or the confirmation box did not appear.
    return shots.written;
}

} // namespace orvane
