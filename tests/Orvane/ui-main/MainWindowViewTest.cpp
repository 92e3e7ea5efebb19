// The main window offscreen over host-state fixtures: its three layouts, the pending section,
// the sheets, removal of a paired tablet with both files rewritten, a failed save, the hero's
// animation and reduce motion, and the add-tablet sheet's QR code read back with zbar.

#include "Orvane/ui-main/MainWindowView.hpp"

#include "Orvane/link/TrustedDeviceStore.hpp"
#include "Orvane/ui-kit/GlassButton.hpp"
#include "Orvane/ui-kit/NameLabel.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"
#include "Orvane/ui-main/HeroPillButton.hpp"
#include "Orvane/ui-main/HeroStage.hpp"
#include "Orvane/ui-main/HostErrorSlot.hpp"
#include "Orvane/ui-main/HostStatusLabel.hpp"
#include "Orvane/ui-main/MainWindowSheets.hpp"
#include "Orvane/ui-main/PairedTabletsSection.hpp"
#include "Orvane/ui-main/QRCodeView.hpp"
#include "Orvane/ui-main/TabletAppLink.hpp"
#include "tests/support/MainWindowRig.hpp"
#include "tests/support/QrDecode.hpp"
#include "tests/support/WidgetTestSupport.hpp"

#include <QApplication>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace orvane {
namespace {

using testing::ElementsAre;
using testsupport::decodeQr;
using testsupport::MainWindowRig;
using testsupport::pairedTablet;
using testsupport::renderWidget;
using testsupport::sameColor;

QColor rgb(std::uint32_t value) {
    return QColor::fromRgb((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> idsIn(const std::vector<TrustedDevice>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) {
        ids.push_back(device.id);
    }
    return ids;
}

// A folder of its own per test for the two files.
class TemporaryFolder {
public:
    TemporaryFolder() {
        static std::atomic<int> counter{0};
        path_ =
            std::filesystem::temp_directory_path() /
            ("orvane-main-window-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class MainWindowViewTest : public testing::Test {
protected:
    void SetUp() override { testsupport::widgetApplication(); }

    std::unique_ptr<MainWindowRig> makeRig(std::vector<TrustedDevice> paired) {
        return std::make_unique<MainWindowRig>(std::move(paired), folder.path());
    }

    // Shows the view and lets the sheets and timers start.
    static void show(MainWindowView& view) {
        view.show();
        QApplication::processEvents();
    }

    template <class Sheet> static Sheet* openSheet(MainWindowView& view) {
        QApplication::processEvents();
        return dynamic_cast<Sheet*>(view.sheetWindow());
    }

    TemporaryFolder folder;
};

const std::vector<TrustedDevice> twoTablets = {
    pairedTablet("tab-b", "Studio Tab", 2000),
    pairedTablet("tab-a", "Kitchen Tab", 1000),
};

TEST_F(MainWindowViewTest, TheThreeLayoutsFollowTheHostState) {
    struct Case {
        std::string name;
        std::vector<TrustedDevice> paired;
        bool firstRun;
        std::optional<Transport> connectOver;
        MainWindowLayout layout;
        QString title;
        TabletScreen screen;
        StageLink link;
        QStringList caption;
        bool guide;
        QString firstButton; // empty: none
        int badge;
        QString connectionLine; // empty: hidden
    };
    const std::vector<Case> cases = {
        {"first launch",
         {},
         true,
         std::nullopt,
         MainWindowLayout::welcome,
         "Welcome to Orvane",
         TabletScreen::qrCode,
         StageLink::none,
         {"Scan with your tablet's camera", "Get it on Google Play"},
         true,
         {},
         0,
         {}},
        {"later launch, nothing paired",
         {},
         false,
         std::nullopt,
         MainWindowLayout::welcome,
         "Orvane",
         TabletScreen::qrCode,
         StageLink::none,
         {"Scan with your tablet's camera", "Get it on Google Play"},
         false,
         {},
         0,
         {}},
        {"two paired, none connected",
         twoTablets,
         false,
         std::nullopt,
         MainWindowLayout::paired,
         "Orvane",
         TabletScreen::idle,
         StageLink::none,
         {"Studio Tab", "Paired · not connected"},
         false,
         "Add a tablet",
         2,
         {}},
        {"connected over Wi-Fi",
         twoTablets,
         false,
         Transport::wifi,
         MainWindowLayout::connected,
         "Orvane",
         TabletScreen::streaming,
         StageLink::wifi,
         {"Kitchen Tab", "Wi-Fi"},
         false,
         "Display Settings…",
         2,
         "· Connected over Wi-Fi"},
        {"connected over USB during the first run",
         twoTablets,
         true,
         Transport::usb,
         MainWindowLayout::connected,
         "Welcome to Orvane",
         TabletScreen::streaming,
         StageLink::usb,
         {"Kitchen Tab", "USB"},
         true,
         {},
         2,
         "· Connected over USB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rig = makeRig(c.paired);
        if (c.firstRun) {
            rig->showFirstRun();
        }
        if (c.connectOver) {
            rig->connect("tab-a", *c.connectOver);
        }
        auto view = rig->makeView();
        show(*view);
        EXPECT_EQ(view->layout(), c.layout);
        EXPECT_EQ(view->windowTitle(), c.title);
        EXPECT_EQ(view->heroStage()->screen(), c.screen);
        EXPECT_EQ(view->heroStage()->linkView()->link(), c.link);
        EXPECT_EQ(view->heroCaptionTexts(), c.caption);
        EXPECT_EQ(view->firstRunSteps()->isVisible(), c.guide);
        // The first run has its footer with Settings; otherwise the centred action bar.
        EXPECT_EQ(view->firstRunFooter()->isVisible(), c.firstRun);
        EXPECT_EQ(view->actionBar()->isVisible(), !c.firstRun);
        if (!c.firstRun) {
            auto* first = view->firstBarButton();
            EXPECT_EQ(first ? first->text() : QString(), c.firstButton);
            EXPECT_EQ(view->tabletsBadgeCount(), c.badge);
        }
        EXPECT_EQ(view->connectionLine()->isVisible(), !c.connectionLine.isEmpty());
        if (!c.connectionLine.isEmpty()) {
            EXPECT_EQ(view->connectionLine()->text(), c.connectionLine);
        }
        // The first run counts as shown once its window appeared.
        EXPECT_EQ(rig->firstRunStore->welcomeShown(), c.firstRun);
        EXPECT_TRUE(rig->openWindows.contains(AppWindow::main));

        // Always dark, whatever the desktop: the tablet's face in the paired layout is the dark
        // surface colour, the window's corner the dark background.
        const QImage image = renderWidget(*view);
        const QRectF tablet =
            view->heroStage()->tabletRect().translated(view->heroStage()->geometry().topLeft());
        if (c.screen == TabletScreen::idle) {
            EXPECT_TRUE(sameColor(image.pixelColor((tablet.topLeft() + QPointF(12, 12)).toPoint()),
                                  rgb(0x141C1F), 3));
        }
        if (c.screen == TabletScreen::streaming) {
            // The lit face: far from the dark surface.
            const QColor face = image.pixelColor((tablet.topLeft() + QPointF(14, 40)).toPoint());
            EXPECT_GT(face.blue(), 120) << face.name().toStdString();
        }
        view->close();
        EXPECT_FALSE(rig->openWindows.contains(AppWindow::main));
    }
}

TEST_F(MainWindowViewTest, ATabletConnectingSwitchesTheLayoutAndReloadsThePairedList) {
    auto rig = makeRig({pairedTablet("tab-a", "Kitchen Tab", 1000)});
    auto view = rig->makeView();
    show(*view);
    ASSERT_EQ(view->layout(), MainWindowLayout::paired);
    EXPECT_EQ(view->tabletsBadgeCount(), 1);
    // A tablet approved meanwhile: the list learns of it when the connection changes.
    rig->server->trustedStore().add(pairedTablet("tab-n", "New Tab", 3000));
    EXPECT_EQ(view->tabletsBadgeCount(), 1);
    rig->connect("tab-n", Transport::wifi);
    EXPECT_EQ(view->layout(), MainWindowLayout::connected);
    EXPECT_EQ(view->tabletsBadgeCount(), 2);
    EXPECT_EQ(view->heroCaptionTexts(), QStringList({"New Tab", "Wi-Fi"}));
    EXPECT_EQ(view->firstBarButton()->text(), "Display Settings…");
    QTest::mouseClick(view->firstBarButton(), Qt::LeftButton);
    EXPECT_EQ(rig->displaySettingsWindowOpens, 1);
    rig->disconnect();
    EXPECT_EQ(view->layout(), MainWindowLayout::paired);
    EXPECT_EQ(view->heroCaptionTexts(), QStringList({"New Tab", "Paired · not connected"}));
}

TEST_F(MainWindowViewTest, APendingSectionOpensTheAddTabletSheetOnlyWhenTabletsArePaired) {
    for (const bool paired : {true, false}) {
        SCOPED_TRACE(paired ? "paired" : "nothing paired");
        auto rig = makeRig(paired ? twoTablets : std::vector<TrustedDevice>{});
        auto view = rig->makeView();
        show(*view);
        rig->presenter.pendingSection.set(MainWindowSection::tabletApp);
        EXPECT_EQ(rig->presenter.pendingSection.get(), std::nullopt);
        if (paired) {
            EXPECT_EQ(view->sheet(), MainWindowSheet::addTablet);
            ASSERT_NE(openSheet<AddTabletSheet>(*view), nullptr);
            EXPECT_TRUE(view->sheetWindow()->isVisible());
        } else {
            EXPECT_EQ(view->sheet(), std::nullopt);
            EXPECT_EQ(view->sheetWindow(), nullptr);
        }
    }
    // A section asked for before the window appeared is handled when it does.
    auto rig = makeRig(twoTablets);
    rig->presenter.pendingSection.set(MainWindowSection::tabletApp);
    auto view = rig->makeView();
    EXPECT_EQ(view->sheet(), std::nullopt);
    show(*view);
    EXPECT_EQ(view->sheet(), MainWindowSheet::addTablet);
    EXPECT_EQ(rig->presenter.pendingSection.get(), std::nullopt);
    EXPECT_NE(openSheet<AddTabletSheet>(*view), nullptr);

    // A closed window (kept for the next open) takes the section up when it opens again.
    view->sheetWindow()->accept();
    QApplication::processEvents();
    view->close();
    rig->presenter.pendingSection.set(MainWindowSection::tabletApp);
    EXPECT_EQ(view->sheet(), std::nullopt);
    show(*view);
    EXPECT_EQ(view->sheet(), MainWindowSheet::addTablet);
    EXPECT_EQ(rig->presenter.pendingSection.get(), std::nullopt);
}

TEST_F(MainWindowViewTest, TheAddTabletSheetsCodeReadsAsTheStoreLinkAndReturnClosesIt) {
    auto rig = makeRig(twoTablets);
    rig->look.setAppearance(Appearance::light);
    auto view = rig->makeView();
    show(*view);
    QTest::mouseClick(view->firstBarButton(), Qt::LeftButton);
    auto* sheet = openSheet<AddTabletSheet>(*view);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->width(), 440);
    EXPECT_EQ(sheet->titleLabel()->text(), "Add a tablet");
    ASSERT_TRUE(sheet->qrCode()->isVisible());
    EXPECT_EQ(sheet->qrCode()->width(), 150);
    QImage code = renderWidget(*sheet->qrCode());
    EXPECT_EQ(decodeQr(code), TabletAppLink::url(TabletAppLink::Campaign::qrScan));
    // Dark under a light desktop.
    const QImage whole = renderWidget(*sheet);
    EXPECT_TRUE(sameColor(whole.pixelColor(4, 4), rgb(0x0B1113)));

    QTest::keyClick(sheet, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(view->sheet(), std::nullopt);
    EXPECT_EQ(view->sheetWindow(), nullptr);
}

// Where the main window lies beyond every screen the toolkit knows of (screens just rearranged),
// its sheet still opens over it, not inside the screen the toolkit last placed it on.
TEST_F(MainWindowViewTest, ASheetOpensOverTheMainWindowWhereverItIs) {
    auto rig = makeRig(twoTablets);
    auto view = rig->makeView();
    show(*view);
    for (const QPoint at : {QPoint(40, 30), QPoint(5000, 3000)}) {
        view->move(at);
        QApplication::processEvents();
        view->presentSheet(MainWindowSheet::tablets);
        auto* sheet = openSheet<TabletsSheet>(*view);
        ASSERT_NE(sheet, nullptr);
        const QRect parent = view->frameGeometry();
        EXPECT_NEAR(sheet->frameGeometry().center().x(), parent.center().x(), 2) << at.x();
        EXPECT_TRUE(parent.contains(sheet->frameGeometry().topLeft())) << at.x();
        QTest::keyClick(sheet, Qt::Key_Escape);
        QApplication::processEvents();
    }
}

TEST_F(MainWindowViewTest, TheHerosCodeReadsAsTheStoreLinkToo) {
    auto rig = makeRig({});
    auto view = rig->makeView();
    show(*view);
    auto* code = view->heroStage()->qrCode();
    ASSERT_TRUE(code->isVisible());
    EXPECT_EQ(code->width(), HeroGeometry::qrSide);
    EXPECT_EQ(decodeQr(renderWidget(*code)), TabletAppLink::url(TabletAppLink::Campaign::qrScan));
}

// The removal, through the buttons: Remove, then the confirmation's answer.
QAbstractButton* removeButtonFor(PairedTabletsSection& section, const QString& name) {
    for (auto* button : section.findChildren<GlassButton*>()) {
        // The name sits in an isolate inside the sentence.
        if (button->accessibleName() == QStringLiteral("Remove \u2068") + name + QChar(0x2069) &&
            button->isVisible()) {
            return button;
        }
    }
    return nullptr;
}

void answer(PairedTabletsSection& section, const QString& title) {
    QApplication::processEvents();
    QMessageBox* box = section.confirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Remove this tablet?");
    EXPECT_EQ(box->informativeText(),
              "It will need your approval again the next time it connects.");
    for (auto* button : box->buttons()) {
        if (button->text() == title) {
            button->click();
            QApplication::processEvents();
            return;
        }
    }
    FAIL() << "no button " << title.toStdString();
}

TEST_F(MainWindowViewTest, RemovingATabletForgetsItInBothFilesAfterConfirmation) {
    auto rig =
        makeRig({pairedTablet("tab-c", "Den Tab", 3000), pairedTablet("tab-a", "Kitchen Tab", 1000),
                 pairedTablet("tab-b", "Studio Tab", 2000)});
    rig->connect("tab-b", Transport::wifi);
    auto view = rig->makeView();
    show(*view);
    QTest::mouseClick(view->tabletsButton(), Qt::LeftButton);
    auto* sheet = openSheet<TabletsSheet>(*view);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->titleLabel()->text(), "Paired tablets");
    auto& section = *sheet->section();
    // Oldest pairing first.
    EXPECT_THAT(idsIn(section.devices()), ElementsAre("tab-a", "tab-b", "tab-c"));
    EXPECT_FALSE(section.scrolls());

    // Cancel leaves everything as it was.
    const std::string trustedBefore = readFile(rig->trustedFile());
    const std::string choicesBefore = readFile(rig->choicesFile());
    QTest::mouseClick(removeButtonFor(section, "Studio Tab"), Qt::LeftButton);
    EXPECT_EQ(section.pendingRemoval()->id, "tab-b");
    answer(section, "Cancel");
    EXPECT_EQ(section.pendingRemoval(), std::nullopt);
    EXPECT_EQ(section.devices().size(), 3u);
    EXPECT_EQ(readFile(rig->trustedFile()), trustedBefore);
    EXPECT_EQ(readFile(rig->choicesFile()), choicesBefore);

    // Remove: the connected tablet leaves the list, the store and both files, and stays
    // connected until it goes.
    QTest::mouseClick(removeButtonFor(section, "Studio Tab"), Qt::LeftButton);
    answer(section, "Remove");
    EXPECT_THAT(idsIn(section.devices()), ElementsAre("tab-a", "tab-c"));
    EXPECT_FALSE(rig->server->trustedStore().device("tab-b").has_value());
    EXPECT_THAT(idsIn(TrustedDeviceStore::decode(readFile(rig->trustedFile()))),
                ElementsAre("tab-a", "tab-c"));
    const auto choices = nlohmann::json::parse(readFile(rig->choicesFile()));
    EXPECT_TRUE(rig->choices->choices("tab-a").has_value());
    EXPECT_FALSE(rig->choices->choices("tab-b").has_value()) << choices.dump();
    EXPECT_FALSE(section.saveFailed());
    EXPECT_TRUE(rig->server->isClientConnected());
    EXPECT_EQ(removeButtonFor(section, "Studio Tab"), nullptr);

    // Done closes the sheet; the window's badge follows.
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(view->sheet(), std::nullopt);
    EXPECT_EQ(view->tabletsBadgeCount(), 2);

    // Its next connection asks for approval again (and is turned away here).
    std::vector<std::string> asked;
    rig->server->onApprovalRequest = [&asked](const PairingRequest& request) {
        asked.push_back(request.identity.deviceId);
        return PairingDecision::deny;
    };
    rig->disconnect();
    rig->connect(pairedTablet("tab-b", "Studio Tab", 2000), Transport::wifi);
    EXPECT_THAT(asked, ElementsAre("tab-b"));
    EXPECT_FALSE(rig->server->isClientConnected());
}

// The names the sheet's rows show on screen, top to bottom, joined by "|": a row clipped away by
// the list's area counts as not shown.
std::string shownRowNames(PairedTabletsSection& section) {
    QStringList names;
    for (auto* label : section.findChildren<NameLabel*>(QStringLiteral("name"))) {
        if (label->isVisible() && !label->visibleRegion().isEmpty() &&
            label->visibleRegion().boundingRect().height() >= label->height()) {
            names << label->name();
        }
    }
    return names.join(QLatin1Char('|')).toStdString();
}

// Removing one of two tablets: the sheet keeps the other row on screen, and the window behind it
// follows at once, without the sheet being closed.
TEST_F(MainWindowViewTest, RemovingOneOfTwoLeavesTheOtherRowAndTheWindowFollowsAtOnce) {
    auto rig = makeRig(twoTablets);
    auto view = rig->makeView();
    show(*view);
    EXPECT_EQ(view->tabletsBadgeCount(), 2);
    EXPECT_EQ(view->heroCaptionTexts(), QStringList({"Studio Tab", "Paired · not connected"}));
    QTest::mouseClick(view->tabletsButton(), Qt::LeftButton);
    auto* sheet = openSheet<TabletsSheet>(*view);
    ASSERT_NE(sheet, nullptr);
    auto& section = *sheet->section();
    QApplication::processEvents();
    EXPECT_EQ(shownRowNames(section), "Kitchen Tab|Studio Tab");

    QTest::mouseClick(removeButtonFor(section, "Studio Tab"), Qt::LeftButton);
    QApplication::processEvents();
    // The confirmation leaves its title room beside a window manager's icon and three buttons,
    // drawn bold: the toolkit's own allowance had openbox cut it to "Remo… blet?".
    ASSERT_NE(section.confirmation(), nullptr);
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    EXPECT_GE(section.confirmation()->width(),
              QFontMetrics(titleFont).horizontalAdvance("Remove this tablet?") + 100);
    answer(section, "Remove");
    // At once and after the toolkit has laid everything out again.
    for (int turn = 0; turn < 2; ++turn) {
        EXPECT_EQ(shownRowNames(section), "Kitchen Tab") << turn;
        EXPECT_NE(removeButtonFor(section, "Kitchen Tab"), nullptr) << turn;
        EXPECT_GE(sheet->height(), sheet->sizeHint().height()) << turn;
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(view->sheet(), MainWindowSheet::tablets);
        EXPECT_EQ(view->tabletsBadgeCount(), 1) << turn;
        EXPECT_THAT(idsIn(view->pairedDevices()), ElementsAre("tab-a"));
        EXPECT_EQ(view->heroCaptionTexts(), QStringList({"Kitchen Tab", "Paired · not connected"}))
            << turn;
        QApplication::processEvents();
    }
    EXPECT_THAT(idsIn(rig->server->trustedStore().allDevices()), ElementsAre("tab-a"));

    // The last one too: the caption line instead of rows, and the window's welcome layout.
    QTest::mouseClick(removeButtonFor(section, "Kitchen Tab"), Qt::LeftButton);
    answer(section, "Remove");
    QApplication::processEvents();
    EXPECT_EQ(shownRowNames(section), "");
    EXPECT_EQ(view->tabletsBadgeCount(), 0);
    EXPECT_EQ(view->layout(), MainWindowLayout::welcome);
}

TEST_F(MainWindowViewTest, AFailedSaveIsShownUnderTheList) {
    auto rig = makeRig(twoTablets);
    auto view = rig->makeView();
    show(*view);
    rig->failSaves = true;
    const std::string before = readFile(rig->trustedFile());
    view->presentSheet(MainWindowSheet::tablets);
    auto* sheet = openSheet<TabletsSheet>(*view);
    ASSERT_NE(sheet, nullptr);
    auto& section = *sheet->section();
    auto* caption = section.findChild<TokenLabel*>("saveFailed");
    ASSERT_NE(caption, nullptr);
    EXPECT_FALSE(caption->isVisible());
    QTest::mouseClick(removeButtonFor(section, "Kitchen Tab"), Qt::LeftButton);
    answer(section, "Remove");
    EXPECT_TRUE(section.saveFailed());
    EXPECT_TRUE(caption->isVisible());
    EXPECT_EQ(caption->text(), qs(PairedTabletsSection::saveFailedCaption));
    // The list and the store in memory no longer hold it.
    EXPECT_THAT(idsIn(section.devices()), ElementsAre("tab-b"));
    EXPECT_FALSE(rig->server->trustedStore().device("tab-a").has_value());

    EXPECT_EQ(readFile(rig->trustedFile()), before);

    // A later save that lands takes the caption away.
    rig->failSaves = false;
    QTest::mouseClick(removeButtonFor(section, "Studio Tab"), Qt::LeftButton);
    answer(section, "Remove");
    EXPECT_FALSE(section.saveFailed());
    EXPECT_FALSE(caption->isVisible());
    EXPECT_TRUE(TrustedDeviceStore::decode(readFile(rig->trustedFile())).empty());
    // With nothing left, the single caption line and no panel.
    EXPECT_TRUE(section.devices().empty());
}

TEST_F(MainWindowViewTest, ALongListScrollsInsideThreeHundredPoints) {
    std::vector<TrustedDevice> many;
    for (int i = 0; i < 8; ++i) {
        many.push_back(
            pairedTablet("tab-" + std::to_string(i), "Tab " + std::to_string(i), 1000 + i));
    }
    auto rig = makeRig(many);
    auto view = rig->makeView();
    show(*view);
    view->presentSheet(MainWindowSheet::tablets);
    auto* sheet = openSheet<TabletsSheet>(*view);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->section()->scrolls());
    EXPECT_LE(sheet->section()->height(), PairedTabletsSection::maxListHeight + 40);
}

TEST_F(MainWindowViewTest, TheSettingsSheetFollowsTheLoginItemAndTheUpdater) {
    using platform::LoginItemStatus;
    auto rig = makeRig(twoTablets);
    rig->updates->startUpdater();
    rig->refresh();
    auto view = rig->makeView();
    show(*view);
    rig->loginService.current = LoginItemStatus::requiresApproval;
    QTest::mouseClick(view->settingsButton(), Qt::LeftButton);
    auto* sheet = openSheet<SettingsSheet>(*view);
    ASSERT_NE(sheet, nullptr);
    // Refreshed on appearing: approval needed shows the toggle off and the approval line.
    EXPECT_FALSE(sheet->loginToggle()->isChecked());
    EXPECT_TRUE(sheet->approvalLine()->isVisible());
    EXPECT_FALSE(sheet->errorLine()->isVisible());
    QTest::mouseClick(sheet->openLoginItemsButton(), Qt::LeftButton);
    EXPECT_THAT(rig->shell.openedUrls,
                ElementsAre("x-apple.systempreferences:com.apple.LoginItems-Settings.extension"));

    // Turning it on registers; the toggle shows what the service reports.
    rig->loginService.current = LoginItemStatus::notRegistered;
    QTest::mouseClick(sheet->loginToggle(), Qt::LeftButton);
    EXPECT_EQ(rig->loginService.registrations, 1);
    EXPECT_TRUE(sheet->loginToggle()->isChecked());
    EXPECT_FALSE(sheet->approvalLine()->isVisible());
    // A failed change: the error line under the panel, the toggle as read back.
    rig->loginService.failWith = "the autostart folder is read-only";
    QTest::mouseClick(sheet->loginToggle(), Qt::LeftButton);
    EXPECT_TRUE(sheet->loginToggle()->isChecked());
    EXPECT_TRUE(sheet->errorLine()->isVisible());
    EXPECT_EQ(sheet->errorLine()->text(), "the autostart folder is read-only");

    // Check now: disabled until the updater can check, then enabled in place.
    EXPECT_FALSE(sheet->checkNowButton()->isEnabled());
    QTest::mouseClick(sheet->checkNowButton(), Qt::LeftButton);
    EXPECT_EQ(rig->updater->userChecks, 0);
    rig->updater->canCheck = true;
    rig->refresh();
    EXPECT_TRUE(sheet->checkNowButton()->isEnabled());
    QTest::mouseClick(sheet->checkNowButton(), Qt::LeftButton);
    EXPECT_EQ(rig->updater->userChecks, 1);

    // Display settings: the own window.
    QTest::mouseClick(sheet->displaySettingsButton(), Qt::LeftButton);
    EXPECT_EQ(rig->displaySettingsWindowOpens, 1);

    QTest::keyClick(sheet, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(view->sheet(), std::nullopt);
}

// Without a tray the popover's Quit is out of reach: the window offers it (as a button in either
// layout) through the shell's quit, the application's quit decision. With a tray it offers no
// button, and the first-run footer points at the tray again. Ctrl+Q quits either way, as the
// popover's does.
TEST_F(MainWindowViewTest, WithoutATrayTheWindowOffersQuit) {
    for (const bool firstRun : {false, true}) {
        SCOPED_TRACE(firstRun ? "first run" : "paired");
        auto rig = makeRig(firstRun ? std::vector<TrustedDevice>{} : twoTablets);
        if (firstRun) {
            rig->showFirstRun();
        }
        rig->openWindows.inTray.set(false);
        auto view = rig->makeView();
        show(*view);
        GlassButton* quit = firstRun ? view->footerQuitButton() : view->barQuitButton();
        GlassButton* other = firstRun ? view->barQuitButton() : view->footerQuitButton();
        EXPECT_TRUE(quit->isVisible());
        EXPECT_FALSE(other->isVisible());
        EXPECT_EQ(quit->text(), "Quit Orvane");
        QTest::mouseClick(quit, Qt::LeftButton);
        EXPECT_EQ(rig->shell.terminations, 1);
        view->activateWindow();
        QTest::keyClick(view.get(), Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(rig->shell.terminations, 2);

        // The tray comes: the window goes back to offering what it offers beside a tray.
        rig->openWindows.inTray.set(true);
        EXPECT_FALSE(quit->isVisible());
        QTest::keyClick(view.get(), Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(rig->shell.terminations, 3);
    }
}

// Where the package manager updates the program, the row says so and offers no check.
TEST_F(MainWindowViewTest, TheUpdatesRowSaysWhereThePackageManagerUpdates) {
    const QString line = QStringLiteral("Updates come with the system’s package manager.");
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "package manager" : "own updater");
        auto rig = makeRig(twoTablets);
        if (elsewhere) {
            rig->updater->elsewhere = line.toStdString();
        }
        rig->updates->startUpdater();
        rig->refresh();
        auto view = rig->makeView();
        show(*view);
        QTest::mouseClick(view->settingsButton(), Qt::LeftButton);
        auto* sheet = openSheet<SettingsSheet>(*view);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->checkNowButton()->isVisible(), !elsewhere);
        QStringList texts;
        for (const QLabel* label : sheet->findChildren<QLabel*>()) {
            texts << label->text();
        }
        EXPECT_EQ(texts.contains(line), elsewhere) << texts.join('|').toStdString();
        EXPECT_EQ(texts.contains(QStringLiteral("Look for a newer version of Orvane.")),
                  !elsewhere);
    }
}

// Without its own window the display settings are the desktop's; where this desktop has none to
// open, the window says so, in its bar's link and in the settings sheet's row alike.
TEST_F(MainWindowViewTest, WithoutItsOwnWindowDisplaySettingsOpenTheDesktopsSettings) {
    auto rig = makeRig(twoTablets);
    rig->ownDisplaySettingsWindow = false;
    rig->connect("tab-a", Transport::usb);
    auto view = rig->makeView();
    show(*view);
    QTest::mouseClick(view->firstBarButton(), Qt::LeftButton);
    EXPECT_EQ(rig->displaySettingsWindowOpens, 0);
    EXPECT_THAT(rig->shell.openedUrls,
                ElementsAre("x-apple.systempreferences:com.apple.Displays-Settings.extension"));
    EXPECT_FALSE(view->noDisplaySettingsNotice()->isVisible());

    const QString none = QStringLiteral("No display settings program found on this desktop.");
    rig->shell.urlsOpen = false;
    QTest::mouseClick(view->firstBarButton(), Qt::LeftButton);
    ASSERT_TRUE(view->noDisplaySettingsNotice()->isVisible());
    auto* message = view->noDisplaySettingsNotice()->findChild<TokenLabel*>("message");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), none);
    // On the window, above its bar.
    const QRect notice(view->noDisplaySettingsNotice()->mapTo(view.get(), QPoint(0, 0)),
                       view->noDisplaySettingsNotice()->size());
    EXPECT_TRUE(view->rect().contains(notice));
    EXPECT_LT(notice.bottom(), view->actionBar()->geometry().top());
    rig->shell.urlsOpen = true;
    QTest::mouseClick(view->firstBarButton(), Qt::LeftButton);
    EXPECT_FALSE(view->noDisplaySettingsNotice()->isVisible());

    rig->shell.urlsOpen = false;
    QTest::mouseClick(view->settingsButton(), Qt::LeftButton);
    auto* sheet = openSheet<SettingsSheet>(*view);
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->noDisplaySettingsLine()->isVisible());
    QTest::mouseClick(sheet->displaySettingsButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet->noDisplaySettingsLine()->isVisible());
    EXPECT_EQ(sheet->noDisplaySettingsLine()->text(), none);
    EXPECT_EQ(rig->shell.openedUrls.size(), 4u);
}

TEST_F(MainWindowViewTest, ThePillButtonAndTheBannersFollowTheServingStateAndPermissions) {
    auto rig = makeRig(twoTablets);
    auto view = rig->makeView();
    show(*view);
    auto* pill = view->actionButton();
    EXPECT_EQ(pill->text(), "Start");
    EXPECT_TRUE(pill->filled());
    EXPECT_TRUE(pill->isEnabled());
    EXPECT_TRUE(view->banners().empty());

    QTest::mouseClick(pill, Qt::LeftButton, {}, pill->pillRect().center().toPoint());
    rig->runtime.runUntilIdle();
    EXPECT_EQ(rig->host.state, HostServingState::streaming);
    EXPECT_EQ(pill->text(), "Stop");
    EXPECT_FALSE(pill->filled());

    rig->host.state = HostServingState::recovering;
    rig->refresh();
    EXPECT_EQ(pill->text(), "Recovering…");
    EXPECT_TRUE(pill->filled());
    EXPECT_FALSE(pill->isEnabled());

    rig->host.state = HostServingState::failed;
    rig->refresh();
    EXPECT_EQ(pill->text(), "Retry");
    EXPECT_TRUE(pill->isEnabled());

    // Idle without Screen Recording: Start is disabled and the banner asks for it.
    rig->host.state = HostServingState::idle;
    rig->host.encoder = false;
    rig->screenRecordingGranted = false;
    rig->refresh();
    EXPECT_EQ(pill->text(), "Start");
    EXPECT_FALSE(pill->isEnabled());
    ASSERT_EQ(view->banners().size(), 1u);
    EXPECT_EQ(view->banners()[0]->objectName(), "screenRecording");
    auto* fix = view->banners()[0]->findChild<GlassButton*>();
    ASSERT_NE(fix, nullptr);
    QTest::mouseClick(fix, Qt::LeftButton);
    EXPECT_EQ(rig->shell.openedUrls.size(), 1u);
}

TEST_F(MainWindowViewTest, TheHostsErrorWrapsInFullWhetherItCameBeforeOrAfterTheWindow) {
    // A reason with a long folder path, as a refused data folder gives: three lines at most widths.
    const std::string message =
        "Orvane keeps its paired tablets, identity and settings only in folders that are yours "
        "alone; it reads nothing from this one: "
        "/tmp/shared/a/folder/whose/path/runs/on/for/a/while/Orvane belongs to another user "
        "(nobody)";
    for (const bool beforeTheWindow : {true, false}) {
        SCOPED_TRACE(beforeTheWindow ? "error there when the window is built"
                                     : "error after the window shows");
        auto rig = makeRig({});
        if (beforeTheWindow) {
            rig->model->showProblem(message);
        }
        auto view = rig->makeView();
        show(*view);
        if (!beforeTheWindow) {
            rig->model->showProblem(message);
            QApplication::processEvents();
        }
        auto* label = view->errorSlot()->messageLabel();
        ASSERT_TRUE(label->isVisible());
        const int needed = label->heightForWidth(label->width());
        EXPECT_GT(needed, 2 * label->fontMetrics().lineSpacing()) << "the message wraps";
        EXPECT_GE(label->height(), needed);
        // Nothing above it cuts the label off (its text is centred in its height, so a label
        // taller than its place loses its last line).
        EXPECT_EQ(label->visibleRegion().boundingRect().height(), label->height());
        // The window's minimum holds them too.
        EXPECT_GE(view->QWidget::minimumHeight(),
                  view->QWidget::layout()->totalHeightForWidth(view->width()));
    }
}

TEST_F(MainWindowViewTest, TheLinkMovesOnlyOnScreenWithALinkAndWithoutReducedMotion) {
    auto rig = makeRig(twoTablets);
    rig->connect("tab-a", Transport::wifi);
    auto view = rig->makeView();
    auto* link = view->heroStage()->linkView();
    EXPECT_FALSE(link->animating()); // not on screen yet
    show(*view);
    EXPECT_TRUE(link->animating());

    rig->clockSeconds = 0.9;
    EXPECT_DOUBLE_EQ(link->phase(), 0.5);
    rig->look.setReduceMotion(true);
    EXPECT_FALSE(link->animating());
    EXPECT_DOUBLE_EQ(link->phase(), 0.6);
    rig->look.setReduceMotion(false);
    EXPECT_TRUE(link->animating());

    // Without a link nothing moves; off screen neither.
    rig->disconnect();
    EXPECT_EQ(link->link(), StageLink::none);
    EXPECT_FALSE(link->animating());
    rig->connect("tab-a", Transport::usb);
    EXPECT_TRUE(link->animating());
    view->hide();
    EXPECT_FALSE(link->animating());
}

TEST(LinkMotion, TheSweepAndReducedMotionNumbers) {
    EXPECT_DOUBLE_EQ(LinkMotion::phase(0, false), 0);
    EXPECT_NEAR(LinkMotion::phase(1.8 * 1000 + 0.45, false), 0.25, 1e-9);
    EXPECT_NEAR(LinkMotion::phase(-0.45, false), 0.75, 1e-9);
    EXPECT_DOUBLE_EQ(LinkMotion::phase(12345, true), 0.6);
    // With reduced motion the arcs stand at about 0.41, 0.64 and 0.97 from the inside out ...
    const double p = LinkMotion::phase(0, true);
    EXPECT_NEAR(LinkMotion::arcOpacity(p, 0), 0.41, 0.01);
    EXPECT_NEAR(LinkMotion::arcOpacity(p, 1), 0.64, 0.01);
    EXPECT_NEAR(LinkMotion::arcOpacity(p, 2), 0.97, 0.01);
    // ... and the pulse stands from 0.528 to 0.648 of the cable.
    EXPECT_NEAR(LinkMotion::pulse(p).from, 0.528, 1e-12);
    EXPECT_NEAR(LinkMotion::pulse(p).to, 0.648, 1e-12);
    // Each arc is brightest when the sweep reaches it.
    EXPECT_DOUBLE_EQ(LinkMotion::arcOpacity(1.0 / 3, 1), 1.0);
}

} // namespace
} // namespace orvane
