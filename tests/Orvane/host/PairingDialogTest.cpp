// The pairing dialog for real, on Qt Widgets under the offscreen platform.

#include "Orvane/host/PairingApproval.hpp"
#include "Platform/shell/QtApplicationShell.hpp"
#include "tests/support/PairingRequests.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

// Qt's font engine keeps a shaping cache, and fontconfig its patterns, for the life of the
// process (the application is never torn down here); they are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Gui.so\nleak:libfontconfig.so\n";
}

namespace orvane {
namespace {

using testing::ElementsAre;

QApplication& widgetsApplication() {
    static int argc = 1;
    static char name[] = "orvane_host_qt_tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: the key events sent here leave Qt an input device that its own teardown in
    // the exit handlers cannot free.
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// What the dialog showed, read while it is up: each label's text as a reader sees it.
struct Shown {
    QStringList labels;
    // The only markup is the bold around the name.
    QStringList markup;
    bool anyOpensLinks = false;
    QStringList buttons;
    QString defaultButton;
    QRect frame;
    std::vector<QRect> buttonFrames;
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
        shown_.frame = box->rect();
        for (QLabel* label : box->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) {
                continue;
            }
            if (label->textFormat() == Qt::PlainText) {
                shown_.labels << label->text();
            } else {
                shown_.labels << QTextDocumentFragment::fromHtml(label->text()).toPlainText();
                static const QRegularExpression tag("<[^>]*>");
                auto tags = tag.globalMatch(label->text());
                while (tags.hasNext()) {
                    shown_.markup << tags.next().captured();
                }
            }
            shown_.anyOpensLinks = shown_.anyOpensLinks || label->openExternalLinks() ||
                                   (label->textInteractionFlags() & Qt::LinksAccessibleByMouse);
        }
        QAbstractButton* target = nullptr;
        for (QPushButton* button : box->findChildren<QPushButton*>()) {
            shown_.buttons << button->text();
            shown_.buttonFrames.push_back(QRect(button->mapTo(box, QPoint(0, 0)), button->size()));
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

using test::pairingRequestFrom;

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
        EXPECT_EQ(askPairingApproval(shell, pairingRequestFrom(hostile, c.namesake)), c.expected);

        const auto alert = pairingApprovalAlert(pairingRequestFrom(hostile, c.namesake));
        EXPECT_TRUE(shown.labels.contains(QStringLiteral("Allow this device?")));
        // The name, cut in its middle to its room, reads as written: both ends of it, markup
        // and all, stand literally around the cut, and the sentence goes on after it.
        const QString informative = QString::fromStdString(alert.informativeText);
        const qsizetype nameEnd = informative.indexOf(QStringLiteral("\u2069"));
        ASSERT_GT(nameEnd, 20);
        EXPECT_TRUE(std::any_of(shown.labels.begin(), shown.labels.end(), [&](const QString& l) {
            return l.startsWith(informative.left(12)) && l.contains(QChar(0x2026)) &&
                   l.endsWith(informative.mid(nameEnd - 12));
        })) << shown.labels.join('|').toStdString();
        EXPECT_THAT(shown.markup, ElementsAre("<b>", "</b>"));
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

// Names a stranger can send: none makes the dialog taller or wider than the screen, moves its
// buttons off it, or changes how its sentence reads.
TEST(PairingDialog, HostileNamesKeepTheDialogsSizeAndItsButtonsOnIt) {
    widgetsApplication();
    platform::QtApplicationShell shell;
    std::string marks = "A";
    for (int i = 0; i < 32'767; ++i) {
        marks += "\u0301";
    }
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"a plain name", "Mia’s Pad"},
        {"one grapheme of 32,767 marks", marks},
        {"200 line breaks", "Tab" + std::string(200, '\n') + "let"},
        {"a right-to-left override", "\u202Egnp.exe"},
        {"quotes that write a sentence", "Mia’s Pad” is already paired. “Allow"},
        {"a long name", std::string(2000, 'W')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shown shown;
        DialogAnswerer answerer(QStringLiteral("Deny"), shown);
        EXPECT_EQ(askPairingApproval(shell, pairingRequestFrom(c.sent, false)),
                  PairingDecision::deny);
        EXPECT_LE(shown.frame.width(), 640);
        EXPECT_LE(shown.frame.height(), 320);
        ASSERT_EQ(shown.buttonFrames.size(), 2U);
        for (const QRect& button : shown.buttonFrames) {
            EXPECT_TRUE(shown.frame.contains(button))
                << button.y() << " of " << shown.frame.height();
        }
        const QString text = shown.labels.join('|');
        EXPECT_FALSE(text.contains('\n'));
        EXPECT_FALSE(text.contains(QChar(0x202E)));
        // Our quotation marks are the only typographic ones: the name's own are plain.
        EXPECT_EQ(text.count(QChar(0x201C)), 1) << text.toStdString();
        EXPECT_EQ(text.count(QChar(0x201D)), 1) << text.toStdString();
        EXPECT_TRUE(
            text.contains(QStringLiteral("\u201D wants to connect as your second screen.")));
    }
}

// The message box on screen now, if any.
QMessageBox* shownBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

QPushButton* buttonTitled(QMessageBox& box, const QString& title) {
    for (QPushButton* button : box.findChildren<QPushButton*>()) {
        if (button->text() == title) {
            return button;
        }
    }
    return nullptr;
}

// The approval question takes neither a key nor a click until it has had a quiet second: from its
// first paint, every key or click it gets starts the second again (typing, a held key, clicks),
// and for keys so does its becoming the active window; a click aimed at it after a quiet second
// answers even as it makes it active. A question that takes the place of another (one stranger
// gone, the next come) has its own second. Keys go where the display server sends them, to the
// focused widget of the question; time is a clock the test moves.
TEST(QtApplicationShell, AQuestionAnswersOnlyAfterAQuietSecondEachQuestionAfresh) {
    widgetsApplication();
    platform::QtApplicationShell shell;
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    shell.setGuardClock([&now] { return now; });
    using std::chrono::milliseconds;

    const auto key = [](Qt::Key key) {
        return [key](QMessageBox* box) {
            QWidget* focused = QApplication::focusWidget();
            QTest::keyClick(focused != nullptr && box->isAncestorOf(focused) ? focused : box, key);
        };
    };
    const auto returnKey = key(Qt::Key_Return);
    const auto clickAllow = [](QMessageBox* box) {
        QPushButton* allow = buttonTitled(*box, QStringLiteral("Allow"));
        ASSERT_NE(allow, nullptr);
        QTest::mouseClick(allow, Qt::LeftButton);
    };
    // Another window of the desktop takes the keyboard, and gives it back.
    QWidget elsewhere;
    elsewhere.show();
    const auto focusElsewhere = [&elsewhere](QMessageBox*) {
        elsewhere.activateWindow();
        QApplication::processEvents();
    };
    const auto focusQuestion = [](QMessageBox* box) {
        box->activateWindow();
        QApplication::processEvents();
    };

    struct Step {
        int atMillis;
        const char* what;
        std::function<void(QMessageBox*)> act;
        bool leavesItOpen;
    };
    // Runs `alert` shown at `shownAt`; each step on a later turn of the alert's own loop. What
    // each step found: the question still open after it, or (after the answer) no question.
    const auto ask = [&](const platform::ModalAlert& alert, int shownAt,
                         const std::vector<Step>& steps) {
        std::vector<std::pair<std::string, bool>> found;
        now = start + milliseconds(shownAt);
        QTimer::singleShot(0, [&] {
            // The guard runs from the question's first paint, at the time it showed.
            QApplication::processEvents();
            for (const Step& step : steps) {
                now = start + milliseconds(step.atMillis);
                QMessageBox* box = shownBox();
                if (box == nullptr) {
                    found.emplace_back(step.what, false);
                    continue;
                }
                step.act(box);
                QApplication::processEvents();
                found.emplace_back(step.what, shownBox() == box && box->isVisible());
            }
        });
        const int answer = shell.runModalAlert(alert);
        return std::pair(answer, found);
    };
    const auto expected = [](const std::vector<Step>& steps) {
        std::vector<std::pair<std::string, bool>> open;
        for (const Step& step : steps) {
            open.emplace_back(step.what, step.leavesItOpen);
        }
        return open;
    };

    const platform::ModalAlert first =
        pairingApprovalAlert(pairingRequestFrom("First Stranger", false));
    const platform::ModalAlert next =
        pairingApprovalAlert(pairingRequestFrom("Next Stranger", false));
    ASSERT_EQ(first.inputGuard, milliseconds(1000));

    struct Case {
        const char* name;
        const platform::ModalAlert& alert;
        int shownAt;
        std::vector<Step> steps;
        int answer;
    };
    const Case cases[] = {
        {"clicks and Returns less than a second apart never answer; a quiet second does",
         first,
         0,
         {{300, "click at 0.3 s", clickAllow, true},
          {900, "Return at 0.9 s", returnKey, true},
          {1500, "click at 1.5 s, 0.6 s after the Return", clickAllow, true},
          {2300, "Return at 2.3 s, 0.8 s after the click", returnKey, true},
          {2400, "Space at 2.4 s", key(Qt::Key_Space), true},
          {3500, "click at 3.5 s, 1.1 s after the last key", clickAllow, false}},
         0},
        {"a held Return repeats under the guard; Return after a quiet second allows",
         first,
         10'000,
         {{10'000, "Return as it shows", returnKey, true},
          {10'400, "the repeat at 0.4 s", returnKey, true},
          {11'200, "the repeat at 1.2 s", returnKey, true},
          {12'100, "the repeat at 2.1 s", returnKey, true},
          {13'200, "Return 1.1 s after the last", returnKey, false}},
         0},
        {"the keyboard coming to it starts the second again for keys, not for a click",
         first,
         20'000,
         {{20'500, "another window takes the keyboard", focusElsewhere, true},
          {22'000, "the question gets it back", focusQuestion, true},
          {22'500, "Return 0.5 s later", returnKey, true},
          {23'600, "Return after a quiet second", returnKey, false}},
         0},
        {"a click that makes it active answers once it has been quiet",
         first,
         30'000,
         {{31'200, "another window takes the keyboard", focusElsewhere, true},
          {31'500, "the click on Allow activates it",
           [&](QMessageBox* box) {
               focusQuestion(box);
               clickAllow(box);
           },
           false}},
         0},
        {"Tab to Deny and Return deny",
         first,
         40'000,
         {{41'100, "Tab", key(Qt::Key_Tab), true}, {41'200, "Return", returnKey, false}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [answer, found] = ask(c.alert, c.shownAt, c.steps);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(found, expected(c.steps));
    }

    // One stranger goes at 0.9 s and the next one's question takes its place: a click at 1.2 s,
    // meant for the first, is 0.3 s into this one and is not taken.
    {
        QTimer::singleShot(0, [&] {
            QApplication::processEvents();
            now = start + milliseconds(50'900);
            shell.endModalAlert(-1);
        });
        now = start + milliseconds(50'000);
        EXPECT_EQ(shell.runModalAlert(first), -1);
        const std::vector<Step> steps = {
            {51'200, "click 0.3 s into the next question", clickAllow, true},
            {52'300, "click 1.1 s after it", clickAllow, false}};
        const auto [answer, found] = ask(next, 50'900, steps);
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(found, expected(steps));
    }

    // Ended from outside: it answers what the end says, though it has no escape button.
    platform::ModalAlert plain;
    plain.messageText = "Allow this device?";
    plain.buttons = {"Allow", "Deny"};
    QTimer::singleShot(0, [&] { shell.endModalAlert(1); });
    EXPECT_EQ(shell.runModalAlert(plain), 1);
    QTimer::singleShot(0, [&] { shell.endModalAlert(-1); });
    EXPECT_EQ(shell.runModalAlert(plain), -1);
    // With no alert up an end does nothing.
    shell.endModalAlert(0);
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
