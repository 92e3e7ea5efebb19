/*
 * Builds the dark popover and keeps it in step with the host state. A model notification leads to
 * scheduleUpdate, which waits for the event loop; applyOnceReleased then waits for held buttons,
 * and rebuild derives a fresh MenuBarState and compares it with the last one. The header, power
 * control and rows are made once and changed in place, while the tablet area and the warnings are
 * emptied and refilled when their content differs. Clicks go the other way, to the model, the
 * presenter, the shell or the display settings. While the popover is hidden, notifications cause
 * no rebuild; prepareToShow and showEvent catch up.
 */
#include "Orvane/ui-main/MenuBarContent.hpp"

#include "Orvane/shared/ReferenceDate.hpp"
#include "Orvane/shared/Translations.hpp"
#include "Orvane/ui-kit/AuroraBackground.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"
#include "Orvane/ui-kit/GlassButton.hpp"
#include "Orvane/ui-kit/NameLabel.hpp"
#include "Orvane/ui-main/HostControls.hpp"
#include "Orvane/ui-main/HostErrorSlot.hpp"
#include "Orvane/ui-main/MenuBarCopy.hpp"
#include "Orvane/ui-main/OrvaneMark.hpp"
#include "Orvane/ui-main/PopoverRowButton.hpp"
#include "Orvane/ui-main/QRCodeView.hpp"
#include "Platform/shell/Symbols.hpp"
#include "Platform/system/PlatformWords.hpp"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace orvane {

namespace {

// Token colours in this popover are resolved against this one appearance, and the constructor sets
// the same one on the widget, so the painting here and the child controls agree.
constexpr Appearance dark = Appearance::dark;

QColor token(const ColorToken& color, double opacity = 1.0) {
    return color.resolve(dark, opacity);
}

// The length is passed along because a string_view need not end in a zero byte.
QString qt(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The format is plain text so that a name or message containing markup characters is shown as
// written. With semibold, the font is made anew from the token's size alone; nothing else of the
// token's font carries over.
QLabel* textLabel(const QString& text, const FontToken& font, const ColorToken& color,
                  QWidget* parent, bool semibold = false) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont f = font.font();
    if (semibold) {
        f = BrandPalette::makeFont(font.size, FontWeight::semibold);
    }
    label->setFont(f);
    QPalette palette = label->palette();
    // Inside a button a label draws in the button's text role.
    palette.setColor(QPalette::WindowText, token(color));
    palette.setColor(QPalette::ButtonText, token(color));
    label->setPalette(palette);
    return label;
}

// The label is fixed to the symbol's side, with any fraction dropped, so a layout cannot stretch
// it. A caller that needs more room around the symbol sets a new width afterwards, as rowButton
// does.
QLabel* symbolLabel(std::string_view name, double side, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    QImage image = platform::symbolImage(name, side, color, 2.0);
    label->setPixmap(QPixmap::fromImage(image));
    label->setFixedSize(static_cast<int>(side), static_cast<int>(side));
    return label;
}

// A card: rounded rectangle of radius 16, the surface at 0.85 (or the accent at 0.12 when
// highlighted) with a 1-wide inner border.
void paintCard(QPainter& painter, const QRectF& rect, bool highlighted) {
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1-wide pen is centred on its path, so the path is moved in by half a unit to keep the
    // whole line inside the widget. For a card 100 wide the path runs from 0.5 to 99.5 and the
    // line covers 0 to 1 and 99 to 100; without the inset its outer half would be clipped.
    const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(inner, 16, 16);
    painter.fillPath(path, highlighted ? token(BrandPalette::accent, 0.12)
                                       : token(BrandPalette::surface, 0.85));
    painter.setPen(
        QPen(highlighted ? token(BrandPalette::accent, 0.6) : token(BrandPalette::border), 1));
    painter.drawPath(path);
}

// The highlight is fixed when the card is made. PowerCard has to be a button and changes its
// highlight while it lives, so it calls paintCard itself instead of using this class.
class Card : public QWidget {
public:
    explicit Card(QWidget* parent, bool highlighted = false)
        : QWidget(parent)
        , highlighted_(highlighted) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintCard(painter, rect(), highlighted_);
    }

private:
    bool highlighted_;
};

PopoverRowButton* rowButton(QWidget* parent, const QString& title, std::string_view symbol,
                            const QString& shortcut, const ColorToken& foreground) {
    auto* button = new PopoverRowButton(parent);
    // The visible title is a separate label in the content layout. The button's own text is set as
    // well because MenuBarContent::rowButton finds a row by comparing that text.
    button->setText(title);
    button->setAccessibleName(title);
    QHBoxLayout* row = button->contentLayout();
    row->setSpacing(8);
    auto* icon = symbolLabel(symbol, 16, token(BrandPalette::accent), button);
    // The 16-wide symbol gets a column of 18, so with the spacing of 8 each title starts 26 after
    // the left edge of its icon and the rows line up.
    icon->setFixedWidth(18);
    row->addWidget(icon);
    row->addWidget(textLabel(title, BrandPalette::labelFont, foreground, button));
    row->addStretch(1);
    // This label only shows the key names. The keys themselves work through the QShortcut objects
    // made in the MenuBarContent constructor, so a changed shortcut has to be changed in both
    // places.
    if (!shortcut.isEmpty()) {
        row->addWidget(
            textLabel(shortcut, BrandPalette::labelFont, BrandPalette::textSecondary, button));
    }
    return button;
}

// A permission warning: the symbol, the message and the button that fixes it, on a warning
// tinted card.
class WarningModule : public QWidget {
public:
    WarningModule(QWidget* parent, const HostPermissionWarning& warning)
        : QWidget(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(8);
        row->addWidget(
            symbolLabel("exclamationmark.triangle.fill", 16, token(BrandPalette::warning), this), 0,
            Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(8);
        auto* message = textLabel(QString::fromStdString(warning.message),
                                  BrandPalette::captionFont, BrandPalette::textPrimary, this);
        message->setWordWrap(true);
        column->addWidget(message);
        auto* fix = new GlassButton(QString::fromStdString(warning.actionTitle),
                                    BrandPalette::warning, this);
        // The lambda keeps its own copy of the action, because the warning is only a reference
        // that may be gone by the time of the click. An empty action makes the click do nothing.
        QObject::connect(fix, &QAbstractButton::clicked, this, [action = warning.fix] {
            if (action) {
                action();
            }
        });
        column->addWidget(fix, 0, Qt::AlignLeft);
        row->addLayout(column, 1);
        setAccessibleName(QString::fromStdString(warning.id));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        painter.fillPath(path, token(BrandPalette::warning, 0.1));
        painter.setPen(QPen(token(BrandPalette::warning, 0.6), 1));
        painter.drawPath(path);
    }
};

// Each tone has its own case and there is no default, so a compiler that checks switches can point
// out a newly added tone. The return after the switch covers a value outside the enumeration.
QColor toneColor(PillTone tone) {
    switch (tone) {
    case PillTone::quiet:
        return token(BrandPalette::textSecondary);
    case PillTone::active:
        return token(BrandPalette::accent);
    case PillTone::warning:
        return token(BrandPalette::warning);
    case PillTone::error:
        return token(BrandPalette::danger);
    }
    return token(BrandPalette::textSecondary);
}

// `titleIsName`: the title is a tablet's name, shown as every such name is.
QWidget* infoModule(QWidget* parent, std::string_view symbol, MenuBarCopy heading,
                    const std::string& title, bool active, const std::optional<std::string>& detail,
                    bool titleIsName = false) {
    auto* card = new Card(parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(4);
    const ColorToken& headingColor = active ? BrandPalette::accent : BrandPalette::textSecondary;
    auto* headingRow = new QHBoxLayout;
    headingRow->setSpacing(4);
    headingRow->addWidget(symbolLabel(symbol, 12, token(headingColor), card));
    auto* headingText = new QLabel(qt(text(heading)).toUpper(), card);
    headingText->setFont(BrandPalette::makeFont(10, FontWeight::semibold));
    QPalette palette = headingText->palette();
    palette.setColor(QPalette::WindowText, token(headingColor));
    headingText->setPalette(palette);
    headingRow->addWidget(headingText);
    headingRow->addStretch(1);
    column->addLayout(headingRow);
    // The whole title is kept apart from the shortened one: the label shows the cut text, while
    // the tooltip and the accessible name use this.
    const QString full = titleIsName ? wholeName(title) : QString::fromStdString(title);
    auto* titleLabel =
        textLabel(full, BrandPalette::labelFont, BrandPalette::textPrimary, card, true);
    // Cut in the middle to the module's width; the whole title is the tooltip.
    const int available = (MenuBarContent::width - 24 - 8) / 2 - 24;
    // For a popover 320 wide, the body margins (24) and the gap between the two modules (8) leave
    // 288, so each module gets 144, and its own margins of 12 on both sides leave 120 for the
    // title. This figure depends on the margins and spacings set in buildFixedParts and above, and
    // has to change with them.
    titleLabel->setText(
        titleIsName
            ? elidedName(title, titleLabel->font(), available)
            : QFontMetrics(titleLabel->font()).elidedText(full, Qt::ElideMiddle, available));
    titleLabel->setToolTip(full);
    column->addWidget(titleLabel);
    if (detail) {
        auto* detailLabel = textLabel(QString::fromStdString(*detail), BrandPalette::captionFont,
                                      BrandPalette::textSecondary, card);
        detailLabel->setWordWrap(true);
        column->addWidget(detailLabel);
    }
    // The two modules stand side by side at the same height. The stretch takes up the spare room
    // at the bottom, so the module with less text keeps its heading and title at the top.
    column->addStretch(1);
    card->setAccessibleName(qt(text(heading)) + QStringLiteral(": ") + full);
    return card;
}

// Recolours a label that already exists, for PowerCard::present. It sets the same two palette
// roles as textLabel; setting only one could leave the old colour showing, depending on where the
// label sits.
void setTextColor(QLabel* label, const ColorToken& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, token(color));
    palette.setColor(QPalette::ButtonText, token(color));
    label->setPalette(palette);
}

// The power glyph: the symbol at 20 on a filled circle of 44, the accent when the control can be
// pressed, the border colour otherwise. Its glow is drawn by the card under it.
class PowerGlyph : public QWidget {
public:
    static constexpr int side = 44;

    explicit PowerGlyph(QWidget* parent)
        : QWidget(parent) {
        setFixedSize(side, side);
    }

    // Repaints only when the value really changes, since present() calls this on each rebuild.
    void setLit(bool lit) {
        if (lit != lit_) {
            lit_ = lit;
            update();
        }
    }
    bool lit() const { return lit_; }

    // Static and public so that PowerCard can paint the very same disc as the source of the glow,
    // without going through this widget.
    static void paintDisc(QPainter& painter, const QRectF& box, bool lit) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(lit ? token(BrandPalette::accent) : token(BrandPalette::border));
        painter.drawEllipse(box);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRectF box(0, 0, side, side);
        paintDisc(painter, box, lit_);
        // The inset of 12 on each side leaves a symbol of 44 - 24 = 20 in the middle of the disc.
        platform::drawSymbol(painter, "power", box.adjusted(12, 12, -12, -12),
                             lit_ ? token(BrandPalette::onAccent)
                                  : token(BrandPalette::textSecondary));
    }

private:
    bool lit_ = false;
};

// The link between the computer and the tablet: the computer, then a short bar while they are
// connected or an ellipsis while not, then the tablet; symbols the size of 13-point text, 3
// apart, in the accent while connected, else the secondary colour.
class LinkGlyph : public QWidget {
public:
    static constexpr double symbolSide = 16;
    static constexpr double smallSide = 11;
    static constexpr double spacing = 3;
    static constexpr QSizeF bar{12, 2};

    explicit LinkGlyph(QWidget* parent)
        : QWidget(parent) {
        // The width is 16 + 3 + 12 + 3 + 16 = 50 and the height 16. The room between the symbols
        // is sized for the bar; the ellipsis, 11 wide, fits in the same place, so the size stays
        // the same when the connection changes.
        setFixedSize(static_cast<int>(symbolSide + spacing + bar.width() + spacing + symbolSide),
                     static_cast<int>(symbolSide));
    }

    void setConnected(bool connected) {
        if (connected != connected_) {
            connected_ = connected;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour =
            connected_ ? token(BrandPalette::accent) : token(BrandPalette::textSecondary);
        const double middle = height() / 2.0;
        platform::drawSymbol(painter, "laptopcomputer", QRectF(0, 0, symbolSide, symbolSide),
                             colour);
        // The middle of the gap: 16 + 3 + 6 = 25, half of the width of 50. The bar then runs from
        // 19 to 31, and the ellipsis from 19.5 to 30.5.
        const double centre = symbolSide + spacing + bar.width() / 2;
        if (connected_) {
            const QRectF capsule(centre - bar.width() / 2, middle - bar.height() / 2, bar.width(),
                                 bar.height());
            painter.fillPath(Drawing::capsule(capsule), colour);
        } else {
            platform::drawSymbol(
                painter, "ellipsis",
                QRectF(centre - smallSide / 2, middle - smallSide / 2, smallSide, smallSide),
                colour);
        }
        platform::drawSymbol(painter, "ipad.landscape",
                             QRectF(width() - symbolSide, 0, symbolSide, symbolSide), colour);
    }

private:
    bool connected_ = false;
};

} // namespace

// The status pill: a dot and the word in a tinted capsule.
class MenuBarContent::Pill : public QWidget {
public:
    explicit Pill(QWidget* parent)
        : QWidget(parent)
        , font_(BrandPalette::makeFont(11, FontWeight::semibold)) {}

    // An unchanged word and colour return early, so a rebuild that does not touch the pill causes
    // neither a new size nor a repaint.
    void setWord(const QString& word, const QColor& color) {
        if (word == word_ && color == color_) {
            return;
        }
        word_ = word;
        color_ = color;
        setAccessibleName(word_);
        const QFontMetrics metrics(font_);
        // From left to right: margin 8, dot 6, gap 4, the word, margin 8. A word 40 wide gives a
        // pill of 66. paintEvent relies on the same figures: it puts the dot at 8 and starts the
        // word at 18, which is 8 + 6 + 4.
        setFixedSize(8 + 6 + 4 + metrics.horizontalAdvance(word_) + 8, metrics.height() + 4);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor fill = color_;
        fill.setAlphaF(0.14);
        QColor line = color_;
        line.setAlphaF(0.4);
        painter.setBrush(fill);
        painter.setPen(QPen(line, 1));
        painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(QRectF(8, (height() - 6) / 2.0, 6, 6));
        painter.setPen(color_);
        painter.setFont(font_);
        painter.drawText(QRectF(18, 0, width() - 18, height()), Qt::AlignVCenter, word_);
    }

private:
    QFont font_;
    QString word_;
    QColor color_;
};

// A caption limited to one line: what does not fit is cut at its end, with an ellipsis.
class OneLineCaption : public QLabel {
public:
    explicit OneLineCaption(QWidget* parent)
        : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setFont(BrandPalette::captionFont.font());
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, token(BrandPalette::textSecondary));
        palette.setColor(QPalette::ButtonText, token(BrandPalette::textSecondary));
        setPalette(palette);
    }

    // A QLabel without word wrap asks for the full width of its text as its minimum, so a long
    // caption would push the power card wider than the popover. Here the minimum is at most the
    // width of one wide letter and an ellipsis, which lets the layout squeeze the label; a text
    // shorter than that keeps its own width.
    QSize minimumSizeHint() const override {
        QSize least = QLabel::minimumSizeHint();
        least.setWidth(std::min(least.width(), QFontMetrics(font()).horizontalAdvance(
                                                   QStringLiteral("W…"))));
        return least;
    }

protected:
    // The text is cut anew at each paint, for the width the label has then. text() therefore still
    // returns the whole caption, which PowerCard::present needs for its comparison.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(font());
        painter.setPen(palette().color(foregroundRole()));
        const QRect room = contentsRect();
        painter.drawText(room, static_cast<int>(alignment()) | Qt::TextSingleLine,
                         QFontMetrics(font()).elidedText(text(), Qt::ElideRight, room.width()));
    }
};

// The power control: one button whose face is the card with the glyph, the title and caption and
// the link glyph. The whole card takes the click; pressed, all of it is drawn at 0.8.
class MenuBarContent::PowerCard : public QAbstractButton {
public:
    explicit PowerCard(QWidget* parent)
        : QAbstractButton(parent)
        , glyph_(new PowerGlyph(this))
        , title_(textLabel({}, BrandPalette::titleFont, BrandPalette::textSecondary, this))
        , caption_(new OneLineCaption(this))
        , link_(new LinkGlyph(this)) {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        pressedLook_ = new QGraphicsOpacityEffect(this);
        pressedLook_->setOpacity(0.8);
        // The effect stays attached but switched off, so the card is drawn normally until event()
        // finds the button down.
        pressedLook_->setEnabled(false);
        setGraphicsEffect(pressedLook_);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        row->addWidget(glyph_);
        auto* words = new QVBoxLayout;
        words->setSpacing(2);
        words->addWidget(title_);
        words->addWidget(caption_);
        row->addLayout(words);
        row->addStretch(1);
        row->addSpacing(8);
        row->addWidget(link_);
        for (QWidget* child : {static_cast<QWidget*>(glyph_), static_cast<QWidget*>(title_),
                               static_cast<QWidget*>(caption_), static_cast<QWidget*>(link_)}) {
            // The children cover most of the card. Letting mouse events pass through them is what
            // makes a click on the glyph or on the words count as a click on the button.
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
            child->setFocusPolicy(Qt::NoFocus);
        }
    }

    // Brings the face in line with the state, touching only what differs. The button's own text is
    // never painted, as paintEvent does not draw it; it holds the title for the comparison here
    // and for anyone who looks the button up by its text.
    void present(const MenuBarState& state) {
        const QString title = QString::fromStdString(state.powerTitle);
        if (title != text()) {
            setText(title);
            setAccessibleName(title);
            title_->setText(title);
        }
        const QString caption = QString::fromStdString(state.caption);
        if (caption != caption_->text()) {
            setAccessibleDescription(caption);
            caption_->setText(caption);
        }
        // A new button starts enabled while its title starts in the secondary colour. A first
        // state with powerEnabled true would look unchanged and leave the title grey, so the first
        // call always goes through.
        if (state.powerEnabled != isEnabled() || !shown_) {
            setEnabled(state.powerEnabled);
            setTextColor(title_, state.powerEnabled ? BrandPalette::textPrimary
                                                    : BrandPalette::textSecondary);
        }
        glyph_->setLit(state.powerEnabled);
        link_->setConnected(state.connected);
        if (state.connected != highlighted_) {
            highlighted_ = state.connected;
            update();
        }
        shown_ = true;
    }

    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

    // The base class handles the event first, so isDown() already tells the state after it. The
    // effect is switched only when it disagrees with that state, which keeps unrelated events from
    // causing a redraw.
    bool event(QEvent* event) override {
        const bool handled = QAbstractButton::event(event);
        // Pressed by pointer or key, or let go: the whole face follows at once.
        if (pressedLook_ != nullptr && pressedLook_->isEnabled() != isDown()) {
            pressedLook_->setEnabled(isDown());
        }
        return handled;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintCard(painter, rect(), highlighted_);
        if (glyph_->lit()) {
            // The glyph's glow: two accent shadows of its disc, without offset.
            const QRectF disc = QRectF(glyph_->geometry());
            // The glow spreads past the disc, and the glyph widget can paint only inside its own
            // square of 44, so the card paints it. A parent is painted before its children, so the
            // glyph then draws its disc and symbol on top, in exactly the same place.
            Drawing::paintWithShadows(
                painter, disc, [&](QPainter& p) { PowerGlyph::paintDisc(p, disc, true); },
                {{token(BrandPalette::accent, 0.55), 6}, {token(BrandPalette::accent, 0.3), 16}});
        }
        if (Drawing::showsFocus(this)) {
            Drawing::paintFocusRing(painter, this, rect(), 16);
        }
    }
    // Limits presses to the rounded shape that is painted: a click in a corner outside the radius
    // of 16 does not press the button.
    bool hitButton(const QPoint& pos) const override {
        return Drawing::roundedRect(rect(), 16).contains(pos);
    }

private:
    // First: the children's events reach event() while the members below are being made.
    QGraphicsOpacityEffect* pressedLook_ = nullptr;
    PowerGlyph* glyph_;
    QLabel* title_;
    QLabel* caption_;
    LinkGlyph* link_;
    bool highlighted_ = false;
    bool shown_ = false;
};

MenuBarContent::MenuBarContent(std::shared_ptr<HostStateModel> model,
                               MainWindowPresenter& presenter,
                               const TrustedDeviceStore& trustedStore,
                               DisplaySettingsEntry displaySettings,
                               platform::ApplicationShell& shell, QWidget* parent)
    : QWidget(parent)
    , model_(std::move(model))
    , presenter_(presenter)
    , trustedStore_(trustedStore)
    , displaySettings_(std::move(displaySettings))
    , shell_(shell) {
    setAppearance(this, dark);
    setFixedWidth(width);
    setAccessibleName(QStringLiteral("Orvane"));

    // These two shortcuts do the same as a click on the Open and Quit rows, whose labels only name
    // the keys.
    auto* openShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
    connect(openShortcut, &QShortcut::activated, this, [this] { presenter_.open(); });
    auto* quitShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(quitShortcut, &QShortcut::activated, this, [this] { shell_.terminate(); });

    // The callback holds a QPointer, which reads null once the popover is destroyed, so a late
    // call returns without touching it. The id returned by addObserver is kept for the destructor.
    QPointer<MenuBarContent> self(this);
    observer_ = model_->addObserver([self](HostStateProperty property) {
        if (!self) {
            return;
        }
        // The name is read before the update is scheduled, so the rebuild that follows a
        // connection change already has the new one.
        if (property == HostStateProperty::clientConnected) {
            self->refreshPairedTabletName();
        }
        self->scheduleUpdate();
    });
    // The order matters: rebuild writes into the widgets that buildFixedParts creates, and it uses
    // the tablet name read in between.
    buildFixedParts();
    refreshPairedTabletName();
    rebuild();
}

MenuBarContent::~MenuBarContent() {
    // The popover shares ownership of the model, so the model still exists here.
    model_->removeObserver(observer_);
}

// Reading the store is kept out of rebuild, which uses this cached name. It is refreshed on
// construction, on a connection change and around each showing; a device saved at another moment
// appears after the next of these.
void MenuBarContent::refreshPairedTabletName() {
    pairedTabletName_ = latestPairedTabletName(trustedStore_);
}

void MenuBarContent::openDisplaySettings() {
    // A failed opening shows the notice, and a successful one also removes a notice left by an
    // earlier press.
    noDisplaySettings_->setVisible(!displaySettings_.open());
}

void MenuBarContent::performPower() {
    // The action comes from the model's state at the moment of the click, not from state_, which
    // can lag behind because updates are deferred. The same press can therefore stop, start or
    // retry, or do nothing where the state offers no action.
    switch (powerAction(model_->servingState())) {
    case PowerAction::stop:
        model_->stop();
        break;
    case PowerAction::start:
        model_->start();
        break;
    case PowerAction::retry:
        model_->retryRecovery();
        break;
    case PowerAction::none:
        break;
    }
}

QAbstractButton* MenuBarContent::powerButton() const {
    return power_;
}

// Gives the popover its final content and size before it is on screen. It rebuilds directly, since
// scheduleUpdate does nothing while hidden; then it applies the styles, runs the layout and takes
// the resulting size, in that order, because each step depends on the one before.
void MenuBarContent::prepareToShow() {
    refreshPairedTabletName();
    rebuild();
    ensurePolished();
    if (layout() != nullptr) {
        layout()->activate();
    }
    adjustSize();
}

void MenuBarContent::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Said for the press it answered; the popover comes back without it.
    noDisplaySettings_->hide();
}

void MenuBarContent::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshPairedTabletName();
    rebuild();
    // Puts the keyboard on the power control each time the popover appears. If the control is
    // disabled, Qt ignores the request and the focus stays where it was.
    if (power_ != nullptr && !power_->hasFocus()) {
        power_->setFocus(Qt::PopupFocusReason);
    }
}

void MenuBarContent::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    AuroraBackground::paint(painter, QRectF(rect()), this);
}

void MenuBarContent::scheduleUpdate() {
    if (!isVisible()) {
        // Nobody sees it: no work until it comes on screen again.
        stale_ = true;
        return;
    }
    // Several notifications in a row share one rebuild: three changes during the same call start
    // one timer, and the rebuild reads the model as it is when the timer fires.
    if (updatePending_) {
        return;
    }
    updatePending_ = true;
    // Not inside the model's notification: a button may be in the middle of its click.
    QTimer::singleShot(0, this, [this] { applyOnceReleased(); });
}

// Looks through the section at any depth, since the buttons sit inside cards and not directly in
// the section.
bool MenuBarContent::holdsButton(const QWidget* section) {
    for (auto* button : section->findChildren<QAbstractButton*>()) {
        if (button->isDown()) {
            return true;
        }
    }
    return false;
}

void MenuBarContent::applyOnceReleased() {
    // Replacing a section whose button is held down would lose its release, and with it the
    // click: such a change waits until the button is up.
    if (holdsButton(tabletArea_) || holdsButton(warnings_)) {
        // Only these two sections have their buttons replaced; the others stay in place, so
        // holding one of them delays nothing. updatePending_ remains true during the wait, so new
        // notifications join this check instead of starting a second series of timers.
        QTimer::singleShot(heldButtonRecheck, this, [this] { applyOnceReleased(); });
        return;
    }
    // Cleared before the rebuild, so that a notification arriving during it schedules another pass
    // instead of being swallowed.
    updatePending_ = false;
    rebuild();
}

// Runs once and makes the parts that live as long as the popover. The order in which they are
// added to stack_ is their order from top to bottom; the two changing sections start as empty
// containers that hold their place.
void MenuBarContent::buildFixedParts() {
    // Exactly 320 wide, as tall as the content; everything below is laid out in the body.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Ties the popover's size to what its layout asks for, so it grows and shrinks by itself when
    // a notice, a warning or the facts line is shown or hidden.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    auto* body = new QWidget(this);
    body->setFixedWidth(width);
    outer->addWidget(body);
    stack_ = new QVBoxLayout(body);
    stack_->setContentsMargins(12, 12, 12, 12);
    stack_->setSpacing(12);

    // 1. The header.
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(new OrvanebeatMark(
        22, [] { return ReferenceDateClock::now().time_since_epoch().count(); }, body));
    header->addWidget(textLabel(qt(text(MenuBarCopy::appName)), BrandPalette::labelFont,
                                BrandPalette::textPrimary, body, true));
    header->addStretch(1);
    pill_ = new Pill(body);
    header->addWidget(pill_);
    stack_->addLayout(header);

    // 2. The power control.
    power_ = new PowerCard(body);
    connect(power_, &QAbstractButton::clicked, this, [this] { performPower(); });
    stack_->addWidget(power_);

    // 3. The host's error and its restart; the slot follows the host state itself.
    stack_->addWidget(new HostErrorSlot(model_, body));

    // 4. The tablet area and its facts line.
    tabletArea_ = new QWidget(body);
    // rebuildTabletArea casts this layout back to QHBoxLayout without a check, and rebuildWarnings
    // does the same with the QVBoxLayout of its section, so the types made here must match those
    // casts.
    auto* area = new QHBoxLayout(tabletArea_);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(8);
    stack_->addWidget(tabletArea_);
    auto* facts = textLabel({}, BrandPalette::captionFont, BrandPalette::textSecondary, body);
    facts->setWordWrap(true);
    facts->setContentsMargins(12, 0, 12, 0);
    facts->hide();
    facts_ = facts;
    stack_->addWidget(facts_);

    // 5. The missing permissions.
    warnings_ = new QWidget(body);
    auto* warnings = new QVBoxLayout(warnings_);
    warnings->setContentsMargins(0, 0, 0, 0);
    warnings->setSpacing(12);
    warnings_->hide();
    stack_->addWidget(warnings_);

    // 6. The rows card.
    auto* rows = new Card(body);
    auto* rowStack = new QVBoxLayout(rows);
    rowStack->setContentsMargins(4, 4, 4, 4);
    rowStack->setSpacing(0);
    // The namespace has to be written out: inside the class the plain name finds the member
    // rowButton, which looks a row up instead of making one.
    auto* open = orvane::rowButton(rows, QStringLiteral("Open Orvane…"), "macwindow",
                                   QStringLiteral("Ctrl+O"), BrandPalette::textPrimary);
    connect(open, &QAbstractButton::clicked, this, [this] { presenter_.open(); });
    auto* displays = orvane::rowButton(rows, QStringLiteral("Display Settings…"), "display", {},
                                       BrandPalette::textPrimary);
    connect(displays, &QAbstractButton::clicked, this, [this] { openDisplaySettings(); });
    rowStack->addWidget(open);
    rowStack->addWidget(displays);
    stack_->addWidget(rows);
    // Where display settings lead to the desktop's and this desktop has none to open, the
    // popover says so under the rows, as the main window's settings sheet does.
    noDisplaySettings_ =
        textLabel(qt(platform::platformText(platform::PlatformText::noDisplaySettingsProgram)),
                  BrandPalette::captionFont, BrandPalette::textSecondary, body);
    noDisplaySettings_->setWordWrap(true);
    noDisplaySettings_->setContentsMargins(12, 0, 12, 0);
    noDisplaySettings_->hide();
    stack_->addWidget(noDisplaySettings_);

    // 7. Quit.
    auto* quit = orvane::rowButton(body, qt(text(MenuBarCopy::quit)), "xmark.circle",
                                   QStringLiteral("Ctrl+Q"), BrandPalette::textSecondary);
    connect(quit, &QAbstractButton::clicked, this, [this] { shell_.terminate(); });
    stack_->addWidget(quit);
}

// Searches the whole popover, the power control and section buttons included, and returns the
// first button whose text matches exactly, or null if there is none. A title has to be given with
// its ellipsis, as in "Open Orvane…".
QAbstractButton* MenuBarContent::rowButton(const QString& title) const {
    for (auto* button : findChildren<QAbstractButton*>()) {
        if (button->text() == title) {
            return button;
        }
    }
    return nullptr;
}

void MenuBarContent::rebuild() {
    stale_ = false;
    const std::string language = preferredLanguageCode(systemPreferredLanguage());
    const MenuBarState next = menuBarState(*model_, pairedTabletName_, language);
    // state_ takes the new value before any section is rebuilt, because rebuildTabletArea reads
    // from it. The old value is kept for the comparisons below. applied_ turns true on the first
    // pass, so that pass builds the sections even if the new state equals the initial one.
    const MenuBarState previous = std::exchange(state_, next);
    const bool first = !std::exchange(applied_, true);

    pill_->setWord(qt(text(next.pill.word)), toneColor(next.pill.tone));
    power_->present(next);

    // Lists each state field that rebuildTabletArea reads; a field used there but left out here
    // would stay outdated on screen. If only the caption or the pill changes, the cards are left
    // alone and keep their buttons.
    const bool areaChanged =
        first || next.tabletArea != previous.tabletArea || next.connected != previous.connected ||
        next.tabletName != previous.tabletName || next.tabletDetail != previous.tabletDetail ||
        next.connectionSymbol != previous.connectionSymbol ||
        next.connectionTitle != previous.connectionTitle ||
        next.connectionDetail != previous.connectionDetail;
    if (areaChanged) {
        rebuildTabletArea();
    }
    auto* facts = static_cast<QLabel*>(facts_);
    // The facts line belongs to the two modules, so it is hidden in the other layouts even when
    // the state carries one. Its text is emptied then, so no old line is left in the label.
    const bool showsFacts = next.tabletArea == TabletArea::modules && next.factsLine.has_value();
    const QString factsText = showsFacts ? QString::fromStdString(*next.factsLine) : QString();
    if (facts->text() != factsText) {
        facts->setText(factsText);
    }
    facts->setVisible(showsFacts);

    // Only the texts of the warnings are compared. A warning whose id, message and button title
    // stay the same keeps its card, together with the action that card copied when it was made.
    std::vector<WarningFace> faces;
    for (const HostPermissionWarning& warning : permissionWarnings(*model_, shell_)) {
        faces.push_back({warning.id, warning.message, warning.actionTitle});
    }
    if (first || faces != warningFaces_) {
        rebuildWarnings(std::move(faces));
    }
}

void MenuBarContent::rebuildTabletArea() {
    auto* area = static_cast<QHBoxLayout*>(tabletArea_->layout());
    while (QLayoutItem* item = area->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hidden at once so that the old card does not show beside the new one, but deleted
            // only when control is back in the event loop, since events for it may still be in
            // progress.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands over the layout item, which is only the layout's holder for the widget.
        // Deleting it does not delete the widget, so both have to be released.
        delete item;
    }
    if (state_.tabletArea == TabletArea::modules) {
        // Both modules get the stretch factor 1 and so share the width equally. The title width
        // worked out in infoModule counts on this.
        area->addWidget(infoModule(tabletArea_, "ipad.landscape", MenuBarCopy::tabletHeading,
                                   state_.tabletName, state_.connected, state_.tabletDetail, true),
                        1);
        area->addWidget(infoModule(tabletArea_, state_.connectionSymbol,
                                   MenuBarCopy::connectionHeading, state_.connectionTitle,
                                   state_.connected, state_.connectionDetail),
                        1);
    } else if (state_.tabletArea == TabletArea::addFirstTablet) {
        auto* card = new Card(tabletArea_);
        auto* cardRow = new QHBoxLayout(card);
        cardRow->setContentsMargins(12, 12, 12, 12);
        cardRow->setSpacing(12);
        cardRow->addWidget(new QRCodeView(64, card), 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        cardRow->addLayout(column, 1);
        column->setSpacing(4);
        column->addWidget(textLabel(qt(text(MenuBarCopy::addFirstTitle)), BrandPalette::labelFont,
                                    BrandPalette::textPrimary, card, true));
        auto* detail = textLabel(qt(text(MenuBarCopy::addFirstDetail)), BrandPalette::captionFont,
                                 BrandPalette::textSecondary, card);
        detail->setWordWrap(true);
        column->addWidget(detail);
        auto* setUp =
            new GlassButton(qt(text(MenuBarCopy::setUpTablet)), BrandPalette::accent, card);
        setUp->setSymbol("plus");
        connect(setUp, &QAbstractButton::clicked, this,
                [this] { presenter_.open(MainWindowSection::tabletApp); });
        column->addWidget(setUp, 0, Qt::AlignLeft);
        area->addWidget(card, 1);
    }
    // A hidden section takes neither height nor spacing in stack_; an empty one left visible would
    // add a second gap of 12.
    tabletArea_->setVisible(state_.tabletArea != TabletArea::none);
}

void MenuBarContent::rebuildWarnings(std::vector<WarningFace> faces) {
    warningFaces_ = std::move(faces);
    auto* list = static_cast<QVBoxLayout*>(warnings_->layout());
    while (QLayoutItem* item = list->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // The warnings are asked for again because the faces carry only texts, while each card also
    // needs the action behind its button.
    for (const HostPermissionWarning& warning : permissionWarnings(*model_, shell_)) {
        list->addWidget(new WarningModule(warnings_, warning));
    }
    // With no warnings the whole section is hidden, which also removes its spacing from the
    // popover.
    warnings_->setVisible(!warningFaces_.empty());
}

} // namespace orvane
