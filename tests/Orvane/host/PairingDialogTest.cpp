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
    // As the user reads them, and as Qt takes them (an ampersand before the underlined letter).
    QStringList buttons;
    QStringList titles;
    bool anyShortcut = false;
    QString defaultButton;
    QRect frame;
    std::vector<QRect> buttonFrames;
};

// A button's title as it reads, without the mark of its underlined letter.
QString readTitle(const QAbstractButton& button) {
    return button.text().remove(QLatin1Char('&'));
}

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
            shown_.buttons << readTitle(*button);
            shown_.titles << button->text();
            shown_.anyShortcut = shown_.anyShortcut || !button->shortcut().isEmpty();
            shown_.buttonFrames.push_back(QRect(button->mapTo(box, QPoint(0, 0)), button->size()));
            if (button->isDefault()) {
                shown_.defaultButton = readTitle(*button);
            }
            if (readTitle(*button) == press_) {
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
        // Each button's access key is underlined; none is a shortcut of Qt's own, which the
        // message box would press for the plain letter.
        if (c.namesake) {
            EXPECT_THAT(shown.buttons,
                        ElementsAre("Allow and Keep Both", "Allow and Replace", "Deny"));
            EXPECT_THAT(shown.titles,
                        ElementsAre("Allow and &Keep Both", "Allow and &Replace", "&Deny"));
        } else {
            EXPECT_THAT(shown.buttons, ElementsAre("Allow", "Deny"));
            EXPECT_THAT(shown.titles, ElementsAre("&Allow", "&Deny"));
        }
        EXPECT_FALSE(shown.anyShortcut);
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
        if (readTitle(*button) == title) {
            return button;
        }
    }
    return nullptr;
}

// The approval question takes neither a key nor a click until it has had a quiet second: from its
// first paint, every key or click it gets starts the second again (typing, a held key, clicks),
// and for keys so does its becoming the active window; a click aimed at it after a quiet second
// answers even as it makes it active. Keys may come to it without the user turning to it (the
// keyboard following the pointer), so no key reaches its buttons until the user has pressed the
// pointer inside it after a quiet second: typing in bursts with pauses longer than the second,
// Return, Space and Tab among it, answers nothing, and each key starts the second again. Alt and
// a button's access key answer it once the second has passed. Each question starts afresh, the
// one that takes the place of another too. Keys go where the display server sends them, to the
// focused widget of the question; time is a clock the test moves.
TEST(QtApplicationShell, AQuestionAnswersOnlyAfterAQuietSecondAndKeysOnlyOnceTurnedTo) {
    widgetsApplication();
    platform::QtApplicationShell shell;
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    shell.setGuardClock([&now] { return now; });
    using std::chrono::milliseconds;

    const auto key = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        return [key, modifiers](QMessageBox* box) {
            QWidget* focused = QApplication::focusWidget();
            QTest::keyClick(focused != nullptr && box->isAncestorOf(focused) ? focused : box, key,
                            modifiers);
        };
    };
    const auto returnKey = key(Qt::Key_Return);
    const auto alt = [&key](Qt::Key letter) { return key(letter, Qt::AltModifier); };
    const auto clickOn = [](const char* title) {
        return [title](QMessageBox* box) {
            QPushButton* button = buttonTitled(*box, QString::fromUtf8(title));
            ASSERT_NE(button, nullptr);
            QTest::mouseClick(button, Qt::LeftButton);
        };
    };
    const auto clickAllow = clickOn("Allow");
    // A click into the question away from its buttons: on its margin.
    const auto clickInside = [](QMessageBox* box) {
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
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
    const platform::ModalAlert namesake =
        pairingApprovalAlert(pairingRequestFrom("First Stranger", true));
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
        {"typing in bursts after pauses of 1.5 s to 5 s answers nothing; once clicked into, keys "
         "do",
         first,
         10'000,
         {{10'300, "Return as it shows", returnKey, true},
          {11'800, "a letter after 1.5 s", key(Qt::Key_L), true},
          {11'900, "Space", key(Qt::Key_Space), true},
          {14'900, "Tab after 3 s", key(Qt::Key_Tab), true},
          {15'000, "Space after the Tab", key(Qt::Key_Space), true},
          {20'000, "Return after 5 s", returnKey, true},
          {20'300, "a click into it 0.3 s after the Return", clickInside, true},
          {20'600, "Return 0.3 s after that click", returnKey, true},
          {21'700, "a click into it after a quiet second", clickInside, true},
          {22'800, "the letters of Allow and Deny", [&](QMessageBox* box) {
               key(Qt::Key_A)(box);
               key(Qt::Key_D)(box);
           }, true},
          {22'900, "Return", returnKey, false}},
         0},
        {"a held Return repeats into it and never answers",
         first,
         30'000,
         {{30'000, "Return as it shows", returnKey, true},
          {30'400, "the repeat at 0.4 s", returnKey, true},
          {31'200, "the repeat at 1.2 s", returnKey, true},
          {32'100, "the repeat at 2.1 s", returnKey, true},
          {33'200, "Return 1.1 s after the last", returnKey, true},
          {34'300, "Alt+D 1.1 s after that", alt(Qt::Key_D), false}},
         1},
        {"Alt and an access key answer after a quiet second since the last key, not sooner",
         first,
         40'000,
         {{40'500, "Alt+A at 0.5 s", alt(Qt::Key_A), true},
          {41'600, "a letter 1.1 s later", key(Qt::Key_S), true},
          {42'400, "Alt+A 0.8 s after the letter", alt(Qt::Key_A), true},
          {43'000, "Ctrl+A and Alt+Shift+A", [&](QMessageBox* box) {
               key(Qt::Key_A, Qt::ControlModifier)(box);
               key(Qt::Key_A, Qt::AltModifier | Qt::ShiftModifier)(box);
           }, true},
          {44'100, "Alt+A 1.1 s after them", alt(Qt::Key_A), false}},
         0},
        {"with a paired namesake Alt+K, Alt+R and Alt+D are its keys, Alt+A none",
         namesake,
         50'000,
         {{51'100, "Alt+A", alt(Qt::Key_A), true},
          {52'200, "Alt+R 1.1 s later", alt(Qt::Key_R), false}},
         1},
        {"the keyboard coming to it starts the second again for keys, not for a click",
         first,
         60'000,
         {{60'500, "another window takes the keyboard", focusElsewhere, true},
          {62'000, "the question gets it back", focusQuestion, true},
          {62'500, "Alt+A 0.5 s later", alt(Qt::Key_A), true},
          {63'600, "Alt+A after a quiet second", alt(Qt::Key_A), false}},
         0},
        {"a click that makes it active answers once it has been quiet",
         first,
         70'000,
         {{71'200, "another window takes the keyboard", focusElsewhere, true},
          {71'500, "the click on Allow activates it",
           [&](QMessageBox* box) {
               focusQuestion(box);
               clickAllow(box);
           },
           false}},
         0},
        {"Tab and Space reach no button until it is clicked into; then Tab to Deny and Return "
         "deny",
         first,
         80'000,
         {{81'100, "Tab", key(Qt::Key_Tab), true},
          {81'200, "Space", key(Qt::Key_Space), true},
          {82'300, "a click into it", clickInside, true},
          {82'400, "Tab", key(Qt::Key_Tab), true},
          {82'500, "Return", returnKey, false}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [answer, found] = ask(c.alert, c.shownAt, c.steps);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(found, expected(c.steps));
    }
    {
        SCOPED_TRACE("Alt+K keeps both");
        const auto [answer, found] =
            ask(namesake, 90'000, {{91'100, "Alt+K", alt(Qt::Key_K), false}});
        EXPECT_EQ(answer, 0);
    }

    // One stranger goes at 1.3 s, after the user has clicked into its question, and the next
    // one's question takes its place: a click at 1.5 s, meant for the first, is 0.2 s into this
    // one and is not taken, and its keys wait for a click into it of their own.
    {
        const std::vector<Step> gone = {
            {101'100, "a click into the first", clickInside, true},
            {101'300, "its stranger goes", [&](QMessageBox*) { shell.endModalAlert(-1); },
             false}};
        EXPECT_EQ(ask(first, 100'000, gone).first, -1);
        const std::vector<Step> steps = {
            {101'500, "click 0.2 s into the next question", clickAllow, true},
            {102'600, "Return 1.1 s after it", returnKey, true},
            {103'700, "click 1.1 s after that", clickAllow, false}};
        const auto [answer, found] = ask(next, 101'300, steps);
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
