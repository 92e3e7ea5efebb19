// The pairing dialog for real, on Qt Widgets under the offscreen platform.

#include "Orvane/host/PairingApproval.hpp"
#include "Platform/shell/QtApplicationShell.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Qt's font engine keeps a shaping cache for the life of the process; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Gui.so\n";
}

namespace orvane {
namespace {

using testing::ElementsAre;

QApplication& widgetsApplication() {
    static int argc = 1;
    static char name[] = "orvane_host_qt_tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// What the dialog showed, read while it is up.
struct Shown {
    QStringList labels;
    bool allPlainText = true;
    bool anyOpensLinks = false;
    QStringList buttons;
    QString defaultButton;
};

// Answers the next message box by pressing the button titled `press` (or closing it when
// empty), once it is on screen; records what it showed.
class DialogAnswerer final : public QObject {
public:
    DialogAnswerer(QString press, Shown& shown)
        : press_(std::move(press))
        , shown_(shown) {
        widgetsApplication().installEventFilter(this);
    }
    ~DialogAnswerer() override { widgetsApplication().removeEventFilter(this); }

    bool eventFilter(QObject* object, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(object);
        if (box && event->type() == QEvent::Show && !answered_) {
            answered_ = true;
            QMetaObject::invokeMethod(
                box, [this, box] { answer(box); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void answer(QMessageBox* box) {
        for (QLabel* label : box->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) {
                continue;
            }
            shown_.labels << label->text();
            shown_.allPlainText = shown_.allPlainText && label->textFormat() == Qt::PlainText;
            shown_.anyOpensLinks = shown_.anyOpensLinks || label->openExternalLinks() ||
                                   (label->textInteractionFlags() & Qt::LinksAccessibleByMouse);
        }
        QAbstractButton* target = nullptr;
        for (QPushButton* button : box->findChildren<QPushButton*>()) {
            shown_.buttons << button->text();
            if (button->isDefault()) {
                shown_.defaultButton = button->text();
            }
            if (button->text() == press_) {
                target = button;
            }
        }
        if (target) {
            target->click();
        } else {
            box->reject();
        }
    }

    QString press_;
    Shown& shown_;
    bool answered_ = false;
};

PairingRequest requestFrom(std::string name, bool namesake) {
    PairingRequest request;
    request.identity.deviceId = "tablet-1";
    request.identity.deviceName = std::move(name);
    request.hasPairedNamesake = namesake;
    return request;
}

TEST(PairingDialog, ShowsAHostileNameLiterallyAndMapsTheButtons) {
    widgetsApplication();
    platform::QtApplicationShell shell;
    const std::string hostile = "<a href=\"https://example.invalid\">Tap</a> <b>&amp;</b>";

    struct Case {
        bool namesake;
        const char* press;
        PairingDecision expected;
    };
    const Case cases[] = {
        {false, "Allow", PairingDecision::allow},
        {false, "Deny", PairingDecision::deny},
        {false, "", PairingDecision::deny},
        {true, "Allow and Keep Both", PairingDecision::allow},
        {true, "Allow and Replace", PairingDecision::allowReplacingNamesakes},
        {true, "Deny", PairingDecision::deny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.press);
        Shown shown;
        DialogAnswerer answerer(QString::fromUtf8(c.press), shown);
        EXPECT_EQ(askPairingApproval(shell, requestFrom(hostile, c.namesake)), c.expected);

        const auto alert = pairingApprovalAlert(requestFrom(hostile, c.namesake));
        EXPECT_TRUE(shown.labels.contains(QStringLiteral("Allow this device?")));
        EXPECT_TRUE(shown.labels.contains(QString::fromStdString(alert.informativeText)));
        EXPECT_TRUE(shown.allPlainText);
        EXPECT_FALSE(shown.anyOpensLinks);
        if (c.namesake) {
            EXPECT_THAT(shown.buttons,
                        ElementsAre("Allow and Keep Both", "Allow and Replace", "Deny"));
        } else {
            EXPECT_THAT(shown.buttons, ElementsAre("Allow", "Deny"));
        }
        EXPECT_EQ(shown.defaultButton, shown.buttons.value(0));
    }
}

TEST(QtApplicationShell, OpensScenesByIdAndKeepsThePolicyAsAValue) {
    widgetsApplication();
    platform::QtApplicationShell shell;
    int made = 0;
    shell.registerScene("main", [&] {
        ++made;
        return new QWidget;
    });
    EXPECT_FALSE(shell.bringWindowForward("main"));
    shell.openWindow("main");
    shell.openWindow("main");
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(shell.bringWindowForward("main"));
    EXPECT_FALSE(shell.bringWindowForward("display-settings"));
    shell.openWindow("display-settings"); // no such scene: nothing

    EXPECT_EQ(shell.activationPolicy(), platform::ActivationPolicy::accessory);
    shell.setActivationPolicy(platform::ActivationPolicy::regular);
    EXPECT_EQ(shell.activationPolicy(), platform::ActivationPolicy::regular);
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());

    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("main")) {
            delete widget;
        }
    }
}

} // namespace
} // namespace orvane
