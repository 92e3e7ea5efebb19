/*
 * Builds the main window's content and keeps it in step with the host: a centred column of hero,
 * steps, action pill, status and warnings, above either a first-run footer or an action bar.
 * Observers on the model, the presenter and the tray flag lead to refresh(), which derives what is
 * shown from their current values and from pairedDevices_, a copy of the trusted store. Presses go
 * the other way, into the model, the shell or a sheet. One sheet is open at a time, and its
 * closing reads the store again. The appeared_ flag pairs handleAppear() with handleDisappear()
 * across the show, hide, close and destruction paths.
 */
#include "Orvane/ui-main/MainWindowView.hpp"

#include "Orvane/ui-kit/AuroraBackground.hpp"
#include "Orvane/ui-kit/Drawing.hpp"
#include "Orvane/ui-kit/GlassButton.hpp"
#include "Orvane/ui-kit/GlassPanel.hpp"
#include "Orvane/ui-kit/InfoChip.hpp"
#include "Orvane/ui-kit/ListRow.hpp"
#include "Orvane/ui-kit/NameLabel.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"
#include "Orvane/ui-main/HeroPillButton.hpp"
#include "Orvane/ui-main/HostControls.hpp"
#include "Orvane/ui-main/HostErrorSlot.hpp"
#include "Orvane/ui-main/HostStatusLabel.hpp"
#include "Orvane/ui-main/MainWindowCopy.hpp"
#include "Orvane/ui-main/MenuBarCopy.hpp"
#include "Orvane/ui-main/OrvaneMark.hpp"
#include "Orvane/ui-main/TabletAppCopy.hpp"
#include "Platform/shell/Symbols.hpp"
#include "Platform/system/PlatformWords.hpp"

#include <QCloseEvent>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

using viewtext::qs;

// The distance from a text line's top to its baseline in whole pixels, so 11.6 becomes 12.
// rebuildCaption() passes it to the hero as the caption's first baseline, which holds because the
// caption has no margins and its labels are aligned to the top.
int ascentOf(const QFont& font) {
    return static_cast<int>(std::lround(QFontMetricsF(font).ascent()));
}

// The brand mark in a fixed square.
class MarkIcon : public QWidget {
public:
    MarkIcon(int side, double flap, bool glow, double weight, QWidget* parent)
        : QWidget(parent)
        , flap_(flap)
        , glow_(glow)
        , weight_(weight) {
        // The mark is drawn from the width alone, so the widget has to stay square.
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        OrvaneMark::draw(painter, width(), flap_, glow_, weight_, appearanceOf(this));
    }

private:
    double flap_;
    bool glow_;
    double weight_;
};

// The number of a first-run step on a filled circle.
class StepNumber : public QWidget {
public:
    StepNumber(int number, bool first, QWidget* parent)
        : QWidget(parent)
        , number_(number)
        , first_(first) {
        setFixedSize(20, 20);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const auto appearance = appearanceOf(this);
        // No outline round the circle. The pen is set again below, because drawText() takes its
        // colour from the pen and not from the brush.
        painter.setPen(Qt::NoPen);
        painter.setBrush(first_ ? BrandPalette::accent.resolve(appearance)
                                : BrandPalette::border.resolve(appearance));
        painter.drawEllipse(QRectF(rect()));
        painter.setPen(first_ ? BrandPalette::onAccent.resolve(appearance)
                              : BrandPalette::textSecondary.resolve(appearance));
        painter.setFont(BrandPalette::makeFont(11, FontWeight::bold));
        painter.drawText(QRectF(rect()), Qt::AlignCenter, QString::number(number_));
    }

private:
    int number_;
    bool first_;
};

// A rounded warning box: the triangle, the wrapping message and an action (if any) at the
// trailing end.
class NoticeBanner : public QWidget {
public:
    static constexpr int maxWidth = 560;

    NoticeBanner(const QString& message, QWidget* action, QWidget* parent)
        : QWidget(parent) {
        // Fixed rather than capped, so the message wraps at one known width; centred() relies on a
        // fixed width too.
        setFixedWidth(maxWidth);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 12, 12, 12);
        layout->setSpacing(12);
        layout->addWidget(
            new SymbolIcon("exclamationmark.triangle.fill", BrandPalette::warning, 16, this), 0,
            Qt::AlignVCenter);
        auto* text = new TokenLabel(message, BrandPalette::textPrimary,
                                    BrandPalette::captionFont.font(), this);
        text->setWordWrap(true);
        text->setObjectName(QStringLiteral("message"));
        layout->addWidget(text, 1);
        // The banner takes over the action button, which then dies with it. Null is allowed: the
        // notice about missing display settings has no action.
        if (action != nullptr) {
            action->setParent(this);
            layout->addWidget(action, 0, Qt::AlignVCenter);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const auto appearance = appearanceOf(this);
        const QRectF box = rect();
        painter.fillPath(Drawing::roundedRect(box, 12),
                         BrandPalette::warning.resolve(appearance, 0.1));
        Drawing::strokeInside(painter, box, 12, BrandPalette::warning.resolve(appearance, 0.6));
    }
};

// The Tablets button: the title, then the count on a capsule.
class CountedGlassButton : public GlassButton {
public:
    CountedGlassButton(const QString& title, QWidget* parent)
        : GlassButton(title, BrandPalette::textPrimary, parent) {}

    // refresh() calls this on each pass, so an unchanged count returns before any layout work. A
    // changed one needs updateGeometry() as well as a repaint, since going from 9 to 10 widens the
    // button.
    void setCount(int count) {
        if (count == count_) {
            return;
        }
        count_ = count;
        updateGeometry();
        update();
    }
    int count() const { return count_; }

    // The plain button's size widened by a gap of 4 and the badge's width rounded up: a badge 16.3
    // wide adds 21. Rounding down could cut into the space for the title.
    QSize sizeHint() const override {
        const QSize base = GlassButton::sizeHint();
        return QSize(base.width() + 4 + static_cast<int>(std::ceil(badgeSize().width())),
                     base.height());
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override {
        GlassButton::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        // This second painter starts fully opaque, so it takes the button's current opacity to
        // make the badge fade together with the title.
        painter.setOpacity(drawnOpacity());
        const auto appearance = appearanceOf(this);
        const QSizeF size = badgeSize();
        const QRectF badge(width() - 12 - size.width(), (height() - size.height()) / 2,
                           size.width(), size.height());
        painter.fillPath(Drawing::capsule(badge), BrandPalette::border.resolve(appearance));
        painter.setFont(badgeFont());
        painter.setPen(foreground().resolve(appearance));
        painter.drawText(badge, Qt::AlignCenter, QString::number(count_));
    }

private:
    static QFont badgeFont() { return BrandPalette::makeFont(10, FontWeight::semibold); }
    QSizeF badgeSize() const {
        const QFontMetricsF metrics(badgeFont());
        const double width =
            std::max(metrics.horizontalAdvance(QString::number(count_)) + 10, metrics.height());
        return QSizeF(width, metrics.height());
    }

    int count_ = 0;
};

// The pill with the status row 8 under its capsule and the error slot 8 under that. The pill's
// widget keeps room for its glow; the rows below lie over the lower part of that room.
class ActionStack : public QWidget {
public:
    ActionStack(HeroPillButton* pill, QWidget* status, QWidget* error, QWidget* parent)
        : QWidget(parent)
        , pill_(pill)
        , status_(status)
        , error_(error) {
        // The stack becomes the parent of the three, so it owns them and their positions count
        // from its top left corner.
        for (auto* child : {static_cast<QWidget*>(pill_), status_, error_}) {
            child->setParent(this);
        }
        // Both rows overlap the lower part of the pill's widget, so they must stack above it to be
        // painted over the glow and to get the mouse there first.
        status_->raise();
        error_->raise();
        // Fixed together with height-for-width asks the layout for the height that
        // heightForWidth() gives, so spare height goes to the window's stretches and not into this
        // stack.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    // Measuring walks through place() just as moving does, with apply off, so the height asked for
    // and the positions given cannot drift apart.
    int heightForWidth(int width) const override { return place(width, false); }
    QSize sizeHint() const override {
        // As wide as the widest of the three. A showing error counts as 560 and a hidden one as 0,
        // so the stack widens for an error only while there is one.
        const int width = std::max(
            {pill_->sizeHint().width(), status_->sizeHint().width(), errorWidth(maxErrorWidth)});
        return QSize(width, heightForWidth(width));
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // There is no QLayout here, so Qt sends this widget a LayoutRequest when a child's size hint
    // or visibility changes. The outer layout has to be told that the height may differ, and the
    // children are placed at once because an unchanged size would bring no resize event.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) {
            updateGeometry();
            place(width(), true);
        }
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent*) override { place(width(), true); }

private:
    static constexpr int maxErrorWidth = 560;

    // Tests isVisibleTo() and not isVisible(), so the answer is right before the window is on
    // screen. A showing error gets 480 of 480 available but 560 of 800; a hidden one gets 0.
    int errorWidth(int available) const {
        return error_->isVisibleTo(this) ? std::min(available, maxErrorWidth) : 0;
    }

    // Lays the three out for `width` (moving them when `apply`); the height they take.
    int place(int width, bool apply) const {
        const QSize pill = pill_->sizeHint();
        int y = 0;
        if (apply) {
            pill_->setGeometry((width - pill.width()) / 2, y, pill.width(), pill.height());
        }
        // Counts from the capsule's bottom edge, not from the widget's, which lies lower by the
        // room for the glow. With a margin of 20 and a capsule 44 high, for instance, the status
        // row would start at 72.
        y += HeroPillButton::glowMargin + HeroPillButton::pillHeight + 8;
        const QSize status = status_->sizeHint();
        if (apply) {
            status_->setGeometry((width - status.width()) / 2, y, status.width(), status.height());
        }
        y += status.height();
        // A hidden error takes neither its height nor the gap of 8 above it.
        if (error_->isVisibleTo(this)) {
            const int w = errorWidth(width);
            // Wrapped text needs its height worked out for the width it really gets; the size
            // hint's height would belong to another width.
            const int h = error_->hasHeightForWidth() ? error_->heightForWidth(w)
                                                      : error_->sizeHint().height();
            y += 8;
            if (apply) {
                error_->setGeometry((width - w) / 2, y, w, h);
            }
            y += h;
        }
        // The glow's room below the capsule, where the rows do not reach.
        return std::max(y, pill.height());
    }

    HeroPillButton* pill_;
    QWidget* status_;
    QWidget* error_;
};

// A row that centres a fixed-width widget and still gives it the height its wrapped text needs
// (an aligned layout item would get its size hint's height instead).
QHBoxLayout* centred(QWidget* widget) {
    // The row has no owner until the caller adds it to a layout. The two equal stretches share the
    // spare width, which centres the widget without giving its item an alignment.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    row->addWidget(widget);
    row->addStretch(1);
    return row;
}

GlassButton* barButton(MainWindowCopy title, std::string symbol, QWidget* parent) {
    auto* button = new GlassButton(qs(title), BrandPalette::textPrimary, parent);
    button->setSymbol(std::move(symbol));
    return button;
}

GlassButton* quitButton(QWidget* parent) {
    // The text goes in with its length, so nothing depends on a terminating null.
    auto* button =
        new GlassButton(QString::fromUtf8(text(MenuBarCopy::quit).data(),
                                          static_cast<qsizetype>(text(MenuBarCopy::quit).size())),
                        BrandPalette::textPrimary, parent);
    button->setSymbol("xmark.circle");
    return button;
}

// The pill stays away from the action bar's layout; it carries its own glow margin.
} // namespace

// The one table from serving state to the pill's title, fill and command. refresh() draws from it
// and runAction() acts on it, so for a given state the title and the press agree.
HeroAction heroAction(HostServingState state) {
    using C = HeroAction::Command;
    switch (state) {
    case HostServingState::idle:
    case HostServingState::pausedAsleep:
        return {"Start", true, C::start};
    case HostServingState::streaming:
        return {"Stop", false, C::stop};
    // Nothing can be pressed for here: refresh() disables the pill when the command is none, and
    // runAction() ignores it as well.
    case HostServingState::recovering:
        return {"Recovering…", true, C::none};
    case HostServingState::failed:
        return {"Retry", true, C::retry};
    }
    // Reached only by a value outside the enumerators above. The switch has no default, so a
    // compiler that checks enum switches can point out a newly added state.
    return {"Start", true, C::start};
}

// Creates the lasting widgets once for all the layouts and leaves showing, hiding and filling them
// to refresh(). That function uses them without null checks, so it must not run before the last of
// them exists.
MainWindowView::MainWindowView(Collaborators collaborators, QWidget* parent)
    : QWidget(parent)
    , c_(std::move(collaborators)) {
    setObjectName(QStringLiteral("main"));
    setAppearance(this, Appearance::dark);
    resize(defaultWidth, defaultHeight);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 16);
    outer->setSpacing(0);
    // Shares the spare height equally with the stretch under the column, which keeps the column
    // centred above the bottom row.
    outer->addStretch(1);

    // The main column.
    auto* column = new QVBoxLayout;
    column->setSpacing(16);
    hero_ = new HeroStage(c_.look, c_.clock, this);
    column->addWidget(hero_);

    steps_ = new GlassPanel(nullptr, this);
    {
        // Made without a parent, as the panel takes it in setContent() once it is filled.
        auto* content = new QWidget;
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(16);
        // The order here is the numbering, since step i is drawn as i + 1. The loop's bound of 3
        // has to match the length of this array.
        const TabletAppCopy steps[] = {TabletAppCopy::firstRunStepInstall,
                                       TabletAppCopy::firstRunStepStart,
                                       TabletAppCopy::firstRunStepApprove};
        for (int i = 0; i < 3; ++i) {
            auto* step = new QWidget(content);
            auto* stepRow = new QHBoxLayout(step);
            stepRow->setContentsMargins(0, 0, 0, 0);
            stepRow->setSpacing(8);
            stepRow->addWidget(new StepNumber(i + 1, i == 0, step), 0, Qt::AlignTop);
            auto* label = new TokenLabel(
                qs(steps[i]), i == 0 ? BrandPalette::textPrimary : BrandPalette::textSecondary,
                BrandPalette::captionFont.font(), step);
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            stepRow->addWidget(label, 1);
            // The number is painted and not text, so the accessible name has to carry it: the
            // first step reads as "1" followed by its sentence.
            step->setAccessibleName(QString::number(i + 1) + QLatin1Char(' ') + label->text());
            row->addWidget(step, 1);
        }
        static_cast<GlassPanel*>(steps_)->setContent(content);
    }
    steps_->setFixedWidth(600);
    steps_->setAccessibleName(qs(TabletAppCopy::firstRunHeadline));
    column->addLayout(centred(steps_));

    // The title stays empty until the refresh() at the end of the constructor sets it. The pill,
    // the status row and the error slot start without a parent; the ActionStack below takes them.
    action_ = new HeroPillButton(QString(), true);
    action_->setSymbol("power");
    QObject::connect(action_, &QAbstractButton::clicked, this, [this] { runAction(); });
    auto* statusRow = new QWidget;
    auto* status = new QHBoxLayout(statusRow);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(4);
    statusLabel_ = new HostStatusLabel(c_.model, BrandPalette::labelFont.font(), statusRow);
    status->addWidget(statusLabel_, 0, Qt::AlignVCenter);
    connectionLine_ = new TokenLabel(QString(), BrandPalette::textSecondary,
                                     BrandPalette::captionFont.font(), statusRow);
    status->addWidget(connectionLine_, 0, Qt::AlignVCenter);
    errorSlot_ = new HostErrorSlot(c_.model);
    column->addWidget(new ActionStack(action_, statusRow, errorSlot_, this));

    // Holds one centred row for each permission warning, filled by rebuildBanners(). While it is
    // empty it adds no gap to the column.
    bannerStack_ = new QVBoxLayout;
    bannerStack_->setSpacing(16);
    column->addLayout(bannerStack_);
    // Where the display settings link leads to the desktop's and this desktop has none to open,
    // the window says so (until it closes, or a later press opens them).
    noDisplaySettings_ = new NoticeBanner(
        qs(platform::platformText(platform::PlatformText::noDisplaySettingsProgram)), nullptr,
        this);
    // This hidden flag is the record of whether the notice is up: showDisplaySettingsOpened()
    // compares against it, so it has to start hidden.
    noDisplaySettings_->hide();
    column->addLayout(centred(noDisplaySettings_));
    outer->addLayout(column);

    // The least gap between the column and the bottom row, left when the stretches have shrunk to
    // nothing.
    outer->addSpacing(16);
    outer->addStretch(1);

    // The first-run footer.
    footer_ = new QWidget(this);
    {
        auto* row = new QHBoxLayout(footer_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(new MarkIcon(16, 0.5, false, 1.4, footer_), 0, Qt::AlignVCenter);
        footerHint_ = new TokenLabel(qs(TabletAppCopy::menuBarHint), BrandPalette::textSecondary,
                                     BrandPalette::captionFont.font(), footer_);
        row->addWidget(footerHint_, 0, Qt::AlignVCenter);
        row->addStretch(1);
        footerSettings_ = barButton(MainWindowCopy::settingsHeading, "gearshape", footer_);
        row->addWidget(footerSettings_, 0, Qt::AlignVCenter);
        footerQuit_ = quitButton(footer_);
        row->addWidget(footerQuit_, 0, Qt::AlignVCenter);
    }
    outer->addWidget(footer_);

    // The action bar: its buttons centred.
    actionBar_ = new QWidget(this);
    {
        auto* row = new QHBoxLayout(actionBar_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addStretch(1);
        displaySettingsButton_ = barButton(MainWindowCopy::displaySettings, "display", actionBar_);
        addTabletButton_ = barButton(MainWindowCopy::addTablet, "plus", actionBar_);
        auto* tablets = new CountedGlassButton(qs(MainWindowCopy::tablets), actionBar_);
        tablets->setSymbol("ipad.landscape");
        // The object behind this pointer is a CountedGlassButton, which the static_casts in
        // refresh() and tabletsBadgeCount() depend on.
        tabletsButton_ = tablets;
        barSettings_ = barButton(MainWindowCopy::settingsHeading, "gearshape", actionBar_);
        barQuit_ = quitButton(actionBar_);
        // The order of this list is the order on screen. Hidden buttons take no room, so the
        // visible ones stay centred between the stretches.
        for (auto* button :
             {displaySettingsButton_, addTabletButton_, tabletsButton_, barSettings_, barQuit_}) {
            row->addWidget(button, 0, Qt::AlignVCenter);
        }
        row->addStretch(1);
    }
    outer->addWidget(actionBar_);

    QObject::connect(displaySettingsButton_, &QAbstractButton::clicked, this,
                     [this] { openDisplaySettings(); });
    QObject::connect(addTabletButton_, &QAbstractButton::clicked, this,
                     [this] { presentSheet(MainWindowSheet::addTablet); });
    QObject::connect(tabletsButton_, &QAbstractButton::clicked, this,
                     [this] { presentSheet(MainWindowSheet::tablets); });
    // The footer and the action bar have their own Settings and Quit buttons, because refresh()
    // shows one of the two rows at a time.
    for (auto* settings : {barSettings_, footerSettings_}) {
        QObject::connect(settings, &QAbstractButton::clicked, this,
                         [this] { presentSheet(MainWindowSheet::settings); });
    }
    // Ctrl+Q quits from the window as from the popover, tray or not; without a tray the
    // popover's Quit is out of reach, and the window also offers it as a button. Both take the
    // same quit decision.
    quitShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quitShortcut_->setContext(Qt::WindowShortcut);
    QObject::connect(quitShortcut_, &QShortcut::activated, this, [this] { c_.shell.terminate(); });
    for (auto* quit : {barQuit_, footerQuit_}) {
        QObject::connect(quit, &QAbstractButton::clicked, this, [this] { c_.shell.terminate(); });
    }

    // The callbacks are held by objects outside the window, so they capture a guarded pointer that
    // turns null with it. The returned ids are kept for the destructor to unregister.
    QPointer<MainWindowView> self(this);
    modelObserver_ = c_.model->addObserver([self](HostStateProperty property) {
        if (self) {
            self->onModelChange(property);
        }
    });
    firstRunObserver_ = c_.presenter.showsFirstRun.observe([self] {
        if (self) {
            self->refresh();
        }
    });
    trayObserver_ = c_.openWindows.inTray.observe([self] {
        if (self) {
            self->refresh();
        }
    });
    // A closed window takes the section up when it appears again.
    sectionObserver_ = c_.presenter.pendingSection.observe([self] {
        if (self && self->appeared_) {
            self->handlePendingSection(self->c_.presenter.pendingSection.get());
        }
    });
    // The store has not been read yet, so this pass shows the welcome layout unless a tablet is
    // connected. handleAppear() reads the store and refreshes again.
    refresh();
}

// The observers go first, so nothing that handleDisappear() changes can call back into a window
// being destroyed.
MainWindowView::~MainWindowView() {
    c_.model->removeObserver(modelObserver_);
    c_.presenter.showsFirstRun.unobserve(firstRunObserver_);
    c_.presenter.pendingSection.unobserve(sectionObserver_);
    c_.openWindows.inTray.unobserve(trayObserver_);
    // Covers a window destroyed while showing: a hide event sent later, from the base class's
    // destructor, would no longer reach this class's hideEvent().
    if (appeared_) {
        handleDisappear();
    }
}

// The order of the tests is the precedence. A connected tablet wins even during the first run, and
// the first run wins over the paired list: with two paired tablets and none connected, the first
// run still gives welcome.
MainWindowLayout MainWindowView::layout() const {
    if (c_.model->clientConnected()) {
        return MainWindowLayout::connected;
    }
    if (c_.presenter.showsFirstRun.get()) {
        return MainWindowLayout::welcome;
    }
    return pairedDevices_.empty() ? MainWindowLayout::welcome : MainWindowLayout::paired;
}

// Replaces the cached list with a sorted copy. The layout, the caption and the badge read this
// copy, so a change in the store shows only after a call here.
void MainWindowView::reloadPairedDevices() {
    auto devices = c_.trustedStore.allDevices();
    sortTrustedDevicesByPairedAt(devices);
    pairedDevices_ = std::move(devices);
    refresh();
}

void MainWindowView::presentSheet(MainWindowSheet sheet) {
    if (sheetWindow_) {
        // Asking again for the sheet that is already open leaves it as it is, with whatever the
        // user is doing in it.
        if (sheet_ == sheet) {
            return;
        }
        // One sheet at a time: the one showing makes way.
        SheetFrame* previous = sheetWindow_;
        // reject() emits finished() before it returns, so sheetClosed() has already run for the
        // old sheet when the next line is reached.
        previous->reject();
    }
    // Must follow reject(), whose sheetClosed() call clears sheet_. Set earlier, the new value
    // would be lost.
    sheet_ = sheet;
    SheetFrame* window = nullptr;
    switch (sheet) {
    case MainWindowSheet::addTablet:
        window = new AddTabletSheet(c_.shell, this);
        break;
    case MainWindowSheet::tablets: {
        // The sheet gets the connection as it is now; onModelChange() passes later changes on
        // while it is open.
        auto* tablets =
            new TabletsSheet(c_.trustedStore, c_.saveDevices, c_.model->clientConnected(), this);
        // The badge and the caption behind the sheet follow a removal at once.
        QPointer<MainWindowView> owner(this);
        tablets->section()->onRemoved = [owner] {
            if (owner) {
                owner->reloadPairedDevices();
            }
        };
        window = tablets;
        break;
    }
    case MainWindowSheet::settings:
        // Filled by position, so the order must follow the fields of SettingsSheet::Collaborators.
        window = new SettingsSheet(
            {c_.model, c_.loginItem, c_.displaySettings, c_.updates, c_.shell}, this);
        break;
    }
    // The sheet deletes itself once closed. sheetWindow_ is a guarded pointer and cannot be left
    // dangling by that.
    window->setAttribute(Qt::WA_DeleteOnClose);
    sheetWindow_ = window;
    QPointer<MainWindowView> self(this);
    QObject::connect(window, &QDialog::finished, this, [self, window] {
        if (self) {
            self->sheetClosed(window);
        }
    });
    // open() makes the sheet window-modal and returns at once, so what follows a sheet belongs in
    // sheetClosed() and not after this call.
    window->open();
}

void MainWindowView::sheetClosed(SheetFrame* closed) {
    // Clears the record only if it is about this sheet or the sheet is already gone. A late signal
    // from a replaced sheet must not make its successor look closed.
    if (sheetWindow_ == closed || sheetWindow_.isNull()) {
        sheet_.reset();
        sheetWindow_ = nullptr;
    }
    // The sheet may have changed the pairings, so the caption, the badge and even the layout may
    // differ now.
    reloadPairedDevices();
}

void MainWindowView::openDisplaySettings() {
    showDisplaySettingsOpened(c_.displaySettings.open());
}

void MainWindowView::showDisplaySettingsOpened(bool opened) {
    // Returns when the notice already matches: hidden and opened, or showing and not opened.
    // isHidden() reads the notice's own flag, which does not depend on whether the window is on
    // screen.
    if (noDisplaySettings_->isHidden() == opened) {
        return;
    }
    noDisplaySettings_->setVisible(!opened);
    // The notice changes the height of the content, and refresh() works out the window's minimum
    // size again.
    refresh();
}

// Runs once per appearance. The welcome is recorded as shown here and not in the constructor, so a
// window that was built but never appeared does not use it up.
void MainWindowView::handleAppear() {
    c_.openWindows.insert(AppWindow::main);
    c_.loginItem.refresh();
    reloadPairedDevices();
    if (c_.presenter.showsFirstRun.get()) {
        c_.firstRunStore.setWelcomeShown();
    }
}

// Undoes the insert of handleAppear(). It hides the notice without a refresh(), since the next
// appearance brings one. The destructor calls it too, while the child widgets still exist.
void MainWindowView::handleDisappear() {
    noDisplaySettings_->hide();
    c_.openWindows.remove(AppWindow::main);
}

void MainWindowView::handlePendingSection(std::optional<MainWindowSection> section) {
    // Also ends the round trip of the last line below: clearing the section notifies the observer,
    // which comes back here with no value.
    if (!section) {
        return;
    }
    // layout() judges by the cached list, so the store has to be read before the test below.
    reloadPairedDevices();
    // In the welcome layout the hero already shows the code and the store link.
    if (layout() != MainWindowLayout::welcome) {
        presentSheet(MainWindowSheet::addTablet);
    }
    // Cleared whether or not a sheet was opened; otherwise the next appearance would take the same
    // section up again.
    c_.presenter.pendingSection.set(std::nullopt);
}

void MainWindowView::onModelChange(HostStateProperty property) {
    if (property == HostStateProperty::clientConnected) {
        // The cast gives null when no sheet is open or another one is. An open list of tablets
        // does not watch the model through this window by itself, so it is told here.
        if (auto* tablets = dynamic_cast<TabletsSheet*>(sheetWindow_.data())) {
            tablets->section()->setClientConnected(c_.model->clientConnected());
        }
        // A connection can come with a new pairing, so the store is read again. This ends in
        // refresh(), hence the return.
        reloadPairedDevices();
        return;
    }
    refresh();
}

// Derives everything from the current state whatever has changed, so it can be called repeatedly
// and from any observer. The costly parts, the caption and the banners, compare a key first and
// are rebuilt only when it differs.
void MainWindowView::refresh() {
    const auto current = layout();
    const bool firstRun = c_.presenter.showsFirstRun.get();
    const bool connected = c_.model->clientConnected();
    const auto transport = c_.model->connectedTransport();
    setWindowTitle(
        qs(firstRun ? MainWindowCopy::firstRunWindowTitle : MainWindowCopy::windowTitle));

    hero_->setScreen(current == MainWindowLayout::welcome  ? TabletScreen::qrCode
                     : current == MainWindowLayout::paired ? TabletScreen::idle
                                                           : TabletScreen::streaming);
    hero_->setLink(!transport                     ? StageLink::none
                   : *transport == Transport::usb ? StageLink::usb
                                                  : StageLink::wifi);
    rebuildCaption();
    steps_->setVisible(firstRun);

    const auto action = heroAction(c_.model->servingState());
    action_->setText(QString::fromUtf8(action.title));
    action_->setAccessibleName(action_->text());
    action_->setFilled(action.filled);
    // Needs both the model's consent and something to do: while recovering the pill stays disabled
    // even if the model allows start and stop.
    action_->setEnabled(c_.model->startStopEnabled() &&
                        action.command != HeroAction::Command::none);
    action_->update();

    // Without a transport the line keeps its old text, but it is hidden just below.
    if (transport) {
        connectionLine_->setText(QStringLiteral("· ") +
                                 qs(*transport == Transport::usb
                                        ? MainWindowCopy::connectedOverUSB
                                        : MainWindowCopy::connectedOverWiFi));
    }
    connectionLine_->setVisible(transport.has_value());
    // Has to come before the minimum size is worked out, because the banners add to the height.
    rebuildBanners();

    // Follows the first-run flag and not the layout. After the first run with no tablet paired,
    // the layout is still welcome but the action bar shows, so Settings stays in reach.
    footer_->setVisible(firstRun);
    actionBar_->setVisible(!firstRun);
    const bool withoutTray = !c_.openWindows.inTray.get();
    barQuit_->setVisible(withoutTray);
    footerQuit_->setVisible(withoutTray);
    // The hint points at the tray, which this desktop does not show.
    footerHint_->setVisible(!withoutTray);
    displaySettingsButton_->setVisible(connected);
    // Left out in welcome, where the hero already shows the code. While a tablet is connected,
    // display settings stands in its place.
    addTabletButton_->setVisible(!connected && current == MainWindowLayout::paired);
    static_cast<CountedGlassButton*>(tabletsButton_)
        ->setCount(static_cast<int>(pairedDevices_.size()));

    // The window shrinks no further than its content.
    if (QLayout* outer = QWidget::layout()) {
        // Applies the visibility changes made above at once; without it the sizes read next could
        // still be those from before.
        outer->activate();
        const QSize content = outer->minimumSize();
        const int width = std::max(minimumWidth, content.width());
        // Wrapped text makes the height depend on the width, so it is taken at the width the
        // window will have: with a minimum of 600 and a current width of 900 it is the height for
        // 900.
        const int height = outer->hasHeightForWidth()
                               ? outer->totalHeightForWidth(std::max(width, this->width()))
                               : content.height();
        // Qt enlarges a window that is smaller than its new minimum but does not shrink a larger
        // one, so the user's size survives when content goes away.
        setMinimumSize(width, std::max(minimumHeight, height));
    }
}

// Works in two passes over the layout: the first collects the name and a key for what the caption
// would say, the second builds the widgets. An equal key stops in between, which spares the
// caption from being replaced on each refresh().
void MainWindowView::rebuildCaption() {
    const auto current = layout();
    std::string key;
    std::optional<std::string> name;
    switch (current) {
    case MainWindowLayout::welcome:
        key = "welcome";
        break;
    case MainWindowLayout::paired: {
        // The most recent pairing; the first of several paired at that moment.
        const TrustedDevice* latest = nullptr;
        for (const auto& device : pairedDevices_) {
            if (latest == nullptr || device.pairedAt > latest->pairedAt) {
                latest = &device;
            }
        }
        // layout() answers paired only for a non-empty list, so a device is found; the empty
        // string keeps name set, as the code below reads it unchecked.
        name = latest != nullptr ? latest->name : std::string();
        key = "paired:" + *name;
        break;
    }
    case MainWindowLayout::connected: {
        name = c_.model->connectedDeviceName();
        const auto transport = c_.model->connectedTransport();
        // The leading 1 or 0 tells an empty name from an absent one. A tablet named Desk on the
        // transport with value 1 gives "connected:1Desk:1"; no name and no transport give
        // "connected:0:-".
        key = "connected:" + (name ? "1" + *name : std::string("0")) + ":" +
              (transport ? std::to_string(static_cast<int>(*transport)) : std::string("-"));
        break;
    }
    }
    if (key == captionKey_ && hero_->tabletCaption() != nullptr) {
        return;
    }
    captionKey_ = key;

    auto* caption = new QWidget;
    caption->setAttribute(Qt::WA_TranslucentBackground);
    auto* stack = new QVBoxLayout(caption);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    // The distance from the caption's top to its first line's baseline. It stays 0 when a
    // connected tablet has neither a name nor a transport.
    int baseline = 0;
    // Inside this function the lambda hides the free function centred(), which makes a row for a
    // fixed-width widget.
    auto centred = [&](const QString& text, ColorToken colour, const QFont& font) {
        auto* label = new TokenLabel(text, colour, font, caption);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label->setWordWrap(true);
        stack->addWidget(label);
        return label;
    };
    // A tablet's name: one line as wide as the tablet drawn above it.
    auto centredName = [&](const std::string& tabletName, const QFont& font) {
        const QString whole = wholeName(tabletName);
        const QString elided =
            elidedName(tabletName, font, HeroGeometry::tabletWidth, Qt::ElideRight);
        auto* label = new TokenLabel(elided, BrandPalette::textPrimary, font, caption);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        // The tooltip appears only when the name was cut; the accessible name is the whole one in
        // either case, and heroCaptionTexts() reads it from there.
        if (elided != whole) {
            label->setToolTip(whole);
        }
        label->setAccessibleName(whole);
        stack->addWidget(label);
        return label;
    };
    switch (current) {
    case MainWindowLayout::welcome:
        centred(qs(TabletAppCopy::qrCaption), BrandPalette::textSecondary,
                BrandPalette::captionFont.font());
        stack->addWidget(new PlayStoreLinkButton(c_.shell, caption), 0, Qt::AlignHCenter);
        baseline = ascentOf(BrandPalette::captionFont.font());
        break;
    case MainWindowLayout::paired:
        centredName(*name, BrandPalette::labelFont.font());
        centred(qs(MainWindowCopy::pairedNotConnected), BrandPalette::textSecondary,
                BrandPalette::captionFont.font());
        baseline = ascentOf(BrandPalette::labelFont.font());
        break;
    case MainWindowLayout::connected: {
        if (name) {
            centredName(*name, BrandPalette::labelFont.font());
            baseline = ascentOf(BrandPalette::labelFont.font());
        }
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        row->addStretch(1);
        if (const auto transport = c_.model->connectedTransport()) {
            const bool usb = *transport == Transport::usb;
            auto* chip = new InfoChip(qs(usb ? MainWindowCopy::chipUSB : MainWindowCopy::chipWiFi),
                                      usb ? "cable.connector" : "wifi", false, caption);
            chip->setObjectName(QStringLiteral("transportChip"));
            row->addWidget(chip, 0, Qt::AlignVCenter);
            // Without a name the chip is the first line, so the baseline is estimated at three
            // quarters of its height, rounded down: 24 gives 18 and 22 gives 16.
            if (!name) {
                baseline = chip->sizeHint().height() * 3 / 4;
            }
        }
        row->addStretch(1);
        stack->addLayout(row);
        break;
    }
    }
    hero_->setTabletCaption(caption, baseline);
}

// Reads the caption back from its widgets. An accessible name goes before the visible text, so a
// tablet's name comes out whole even when it is drawn shortened.
QStringList MainWindowView::heroCaptionTexts() const {
    QStringList texts;
    if (QWidget* caption = hero_->tabletCaption()) {
        for (auto* child : caption->findChildren<QWidget*>()) {
            if (auto* label = dynamic_cast<TokenLabel*>(child)) {
                texts << (label->accessibleName().isEmpty() ? label->text()
                                                            : label->accessibleName());
            } else if (auto* chip = dynamic_cast<InfoChip*>(child)) {
                texts << chip->text();
            } else if (auto* button = dynamic_cast<QAbstractButton*>(child)) {
                texts << button->text();
            }
        }
    }
    return texts;
}

void MainWindowView::rebuildBanners() {
    auto warnings = permissionWarnings(*c_.model, c_.shell);
    std::vector<std::string> ids;
    for (const auto& warning : warnings) {
        ids.push_back(warning.id);
    }
    // Only the ids and their order are compared, so an id has to stand for its message and its
    // action: new wording under the same id does not replace a banner.
    if (ids == bannerIds_) {
        return;
    }
    bannerIds_ = ids;
    for (auto* banner : banners_) {
        // Hidden now but deleted later, because this can run from inside a click on the banner's
        // own button, when the fix it starts changes the state. Deleting at once would destroy the
        // button during its signal.
        banner->hide();
        banner->deleteLater();
    }
    banners_.clear();
    while (QLayoutItem* row = bannerStack_->takeAt(0)) {
        delete row; // the centring rows; their banners go above
    }
    for (auto& warning : warnings) {
        auto* fix =
            new GlassButton(QString::fromStdString(warning.actionTitle), BrandPalette::accent);
        // The action is copied into the connection, since the warnings are local and gone when the
        // button is pressed. An empty action makes the press do nothing.
        QObject::connect(fix, &QAbstractButton::clicked, this, [action = warning.fix] {
            if (action) {
                action();
            }
        });
        auto* banner = new NoticeBanner(QString::fromStdString(warning.message), fix, this);
        banner->setObjectName(QString::fromStdString(warning.id));
        bannerStack_->addLayout(centred(banner));
        banners_.push_back(banner);
    }
}

std::vector<QWidget*> MainWindowView::banners() const {
    return banners_;
}

// refresh() shows at most one of the two: display settings when connected, adding a tablet when
// paired, neither in welcome, which gives null. Visibility is asked relative to the bar, so a
// hidden bar or window does not change the answer.
GlassButton* MainWindowView::firstBarButton() const {
    if (displaySettingsButton_->isVisibleTo(actionBar_)) {
        return displaySettingsButton_;
    }
    if (addTabletButton_->isVisibleTo(actionBar_)) {
        return addTabletButton_;
    }
    return nullptr;
}

int MainWindowView::tabletsBadgeCount() const {
    return static_cast<const CountedGlassButton*>(tabletsButton_)->count();
}

void MainWindowView::runAction() {
    // Asks for the state at the moment of the press, not the one the title was last drawn for.
    switch (heroAction(c_.model->servingState()).command) {
    case HeroAction::Command::start:
        c_.model->start();
        break;
    case HeroAction::Command::stop:
        c_.model->stop();
        break;
    case HeroAction::Command::retry:
        c_.model->retryRecovery();
        break;
    case HeroAction::Command::none:
        break;
    }
}

void MainWindowView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, such as a restore after minimising, and do
    // not count as a new appearance.
    if (appeared_ || event->spontaneous()) {
        return;
    }
    // Set before the calls below, so a section that becomes pending while they run is taken up by
    // the observer.
    appeared_ = true;
    handleAppear();
    // Takes up a section asked for while the window was closed, which the observer passed over. It
    // follows handleAppear(), so the window is already registered as open when a sheet appears.
    handlePendingSection(c_.presenter.pendingSection.get());
}

void MainWindowView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising is not leaving the screen.
    if (!event->spontaneous() && appeared_) {
        appeared_ = false;
        handleDisappear();
    }
}

void MainWindowView::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // A refused close leaves the window on screen, so it still counts as open.
    if (event->isAccepted() && appeared_) {
        appeared_ = false;
        handleDisappear();
    }
}

void MainWindowView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    AuroraBackground::paint(painter, rect(), this);
}

} // namespace orvane
