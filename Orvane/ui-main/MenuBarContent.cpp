#include "Orvane/ui-main/MenuBarContent.hpp"

#include "Orvane/shared/ReferenceDate.hpp"
#include "Orvane/shared/Translations.hpp"
#include "Orvane/ui-kit/AuroraBackground.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/GlassButton.hpp"
#include "Orvane/ui-kit/NameLabel.hpp"
#include "Orvane/ui-main/HostControls.hpp"
#include "Orvane/ui-main/HostErrorSlot.hpp"
#include "Orvane/ui-main/MenuBarCopy.hpp"
#include "Orvane/ui-main/OrvaneMark.hpp"
#include "Orvane/ui-main/PopoverRowButton.hpp"
#include "Orvane/ui-main/QRCodeView.hpp"
#include "Platform/shell/Symbols.hpp"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace orvane {

namespace {

constexpr Appearance dark = Appearance::dark;

QColor token(const ColorToken& color, double opacity = 1.0) {
    return color.resolve(dark, opacity);
}

QString qt(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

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

// The power glyph: the symbol on a filled circle of 44, the accent when the control can be
// pressed, the border colour otherwise.
class PowerGlyph : public QWidget {
public:
    PowerGlyph(QWidget* parent, bool enabled)
        : QWidget(parent)
        , enabled_(enabled) {
        setFixedSize(44, 44);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(enabled_ ? token(BrandPalette::accent) : token(BrandPalette::border));
        painter.drawEllipse(QRectF(0, 0, 44, 44));
        platform::drawSymbol(painter, "power", QRectF(12, 12, 20, 20),
                             enabled_ ? token(BrandPalette::onAccent)
                                      : token(BrandPalette::textSecondary));
    }

private:
    bool enabled_;
};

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
    const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(inner, 16, 16);
    painter.fillPath(path, highlighted ? token(BrandPalette::accent, 0.12)
                                       : token(BrandPalette::surface, 0.85));
    painter.setPen(
        QPen(highlighted ? token(BrandPalette::accent, 0.6) : token(BrandPalette::border), 1));
    painter.drawPath(path);
}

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

// A button whose face is its child widgets: the whole area takes the click.
class FaceButton : public QAbstractButton {
public:
    enum class Face { card, row };

    FaceButton(QWidget* parent, Face face, bool highlighted = false)
        : QAbstractButton(parent)
        , face_(face)
        , highlighted_(highlighted) {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
    }

    void addFace(QWidget* child) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
        child->setFocusPolicy(Qt::NoFocus);
    }

    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(100, 30); }
    QSize minimumSizeHint() const override {
        return layout() ? layout()->minimumSize() : QSize(10, 10);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setOpacity(isDown() ? 0.8 : 1.0);
        if (face_ == Face::card) {
            paintCard(painter, rect(), highlighted_);
        } else if (underMouse() || isDown() || hasFocus()) {
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 8, 8);
            painter.fillPath(path, token(BrandPalette::accent, isDown() ? 0.22 : 0.12));
        }
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    Face face_;
    bool highlighted_;
};

PopoverRowButton* rowButton(QWidget* parent, const QString& title, std::string_view symbol,
                            const QString& shortcut, const ColorToken& foreground) {
    auto* button = new PopoverRowButton(parent);
    button->setText(title);
    button->setAccessibleName(title);
    QHBoxLayout* row = button->contentLayout();
    row->setSpacing(8);
    auto* icon = symbolLabel(symbol, 16, token(BrandPalette::accent), button);
    icon->setFixedWidth(18);
    row->addWidget(icon);
    row->addWidget(textLabel(title, BrandPalette::labelFont, foreground, button));
    row->addStretch(1);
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

// The status pill: a dot and the word in a tinted capsule.
class Pill : public QWidget {
public:
    Pill(QWidget* parent, QString word, QColor color)
        : QWidget(parent)
        , word_(std::move(word))
        , color_(color) {
        setAccessibleName(word_);
        font_ = BrandPalette::makeFont(11, FontWeight::semibold);
        const QFontMetrics metrics(font_);
        setFixedSize(8 + 6 + 4 + metrics.horizontalAdvance(word_) + 8, metrics.height() + 4);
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
    QString word_;
    QColor color_;
    QFont font_;
};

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
    const QString full = titleIsName ? wholeName(title) : QString::fromStdString(title);
    auto* titleLabel =
        textLabel(full, BrandPalette::labelFont, BrandPalette::textPrimary, card, true);
    // Cut in the middle to the module's width; the whole title is the tooltip.
    const int available = (MenuBarContent::width - 24 - 8) / 2 - 24;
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
    column->addStretch(1);
    card->setAccessibleName(qt(text(heading)) + QStringLiteral(": ") + full);
    return card;
}

} // namespace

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
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSizeConstraint(QLayout::SetFixedSize);

    auto* openShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
    connect(openShortcut, &QShortcut::activated, this, [this] { presenter_.open(); });
    auto* quitShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(quitShortcut, &QShortcut::activated, this, [this] { shell_.terminate(); });

    QPointer<MenuBarContent> self(this);
    observer_ = model_->addObserver([self](HostStateProperty property) {
        if (!self) {
            return;
        }
        if (property == HostStateProperty::clientConnected) {
            self->refreshPairedTabletName();
        }
        self->scheduleRebuild();
    });
    refreshPairedTabletName();
    rebuild();
}

MenuBarContent::~MenuBarContent() {
    model_->removeObserver(observer_);
}

void MenuBarContent::refreshPairedTabletName() {
    pairedTabletName_ = latestPairedTabletName(trustedStore_);
}

void MenuBarContent::openDisplaySettings() {
    if (displaySettings_.opensOwnWindow && displaySettings_.showOwnWindow) {
        displaySettings_.showOwnWindow();
        return;
    }
    if (displaySettings_.openURL) {
        displaySettings_.openURL(DisplaySettingsEntry::displaysSettingsURL);
    }
}

void MenuBarContent::performPower() {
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

void MenuBarContent::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshPairedTabletName();
    rebuild();
    if (power_ != nullptr) {
        power_->setFocus();
    }
}

void MenuBarContent::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    AuroraBackground::paint(painter, QRectF(rect()), this);
}

void MenuBarContent::scheduleRebuild() {
    if (rebuildPending_) {
        return;
    }
    rebuildPending_ = true;
    // Not inside the model's notification: a button may be in the middle of its click.
    QTimer::singleShot(0, this, [this] { rebuildOnceReleased(); });
}

void MenuBarContent::rebuildOnceReleased() {
    // A rebuild replaces the buttons: one held down now would lose its release, and with it the
    // click (the state changes every poll while a tablet streams).
    if (body_ != nullptr) {
        for (auto* button : body_->findChildren<QAbstractButton*>()) {
            if (button->isDown()) {
                QTimer::singleShot(heldButtonRecheck, this, [this] { rebuildOnceReleased(); });
                return;
            }
        }
    }
    rebuildPending_ = false;
    rebuild();
}

QAbstractButton* MenuBarContent::rowButton(const QString& title) const {
    for (auto* button : findChildren<QAbstractButton*>()) {
        if (button->text() == title && button->parent() != nullptr &&
            !button->property("retired").toBool()) {
            return button;
        }
    }
    return nullptr;
}

void MenuBarContent::rebuild() {
    const std::string language = preferredLanguageCode(systemPreferredLanguage());
    state_ = menuBarState(*model_, pairedTabletName_, language);
    const bool hadFocus = power_ != nullptr && power_->hasFocus();

    if (body_ != nullptr) {
        for (auto* button : body_->findChildren<QAbstractButton*>()) {
            button->setProperty("retired", true);
        }
        body_->hide();
        layout_->removeWidget(body_);
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    auto* stack = new QVBoxLayout(body_);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(12);
    body_->setFixedWidth(width);

    // 1. The header.
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(new OrvanebeatMark(
        22, [] { return ReferenceDateClock::now().time_since_epoch().count(); }, body_));
    auto* name = textLabel(qt(text(MenuBarCopy::appName)), BrandPalette::labelFont,
                           BrandPalette::textPrimary, body_, true);
    header->addWidget(name);
    header->addStretch(1);
    header->addWidget(new Pill(body_, qt(text(state_.pill.word)), toneColor(state_.pill.tone)));
    stack->addLayout(header);

    // 2. The power control.
    auto* power = new FaceButton(body_, FaceButton::Face::card, state_.connected);
    const QString title = QString::fromStdString(state_.powerTitle);
    power->setText(title);
    power->setAccessibleName(title);
    power->setAccessibleDescription(QString::fromStdString(state_.caption));
    power->setEnabled(state_.powerEnabled);
    auto* powerRow = new QHBoxLayout(power);
    powerRow->setContentsMargins(12, 12, 12, 12);
    powerRow->setSpacing(12);
    auto* glyph = new PowerGlyph(power, state_.powerEnabled);
    powerRow->addWidget(glyph);
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    auto* titleLabel = textLabel(
        title, BrandPalette::titleFont,
        state_.powerEnabled ? BrandPalette::textPrimary : BrandPalette::textSecondary, power);
    auto* captionLabel = textLabel(QString::fromStdString(state_.caption),
                                   BrandPalette::captionFont, BrandPalette::textSecondary, power);
    words->addWidget(titleLabel);
    words->addWidget(captionLabel);
    powerRow->addLayout(words);
    powerRow->addStretch(1);
    auto* link = symbolLabel(
        state_.connected ? "ipad.landscape" : "ellipsis", 16,
        state_.connected ? token(BrandPalette::accent) : token(BrandPalette::textSecondary), power);
    powerRow->addWidget(link);
    for (QWidget* child : {static_cast<QWidget*>(glyph), static_cast<QWidget*>(titleLabel),
                           static_cast<QWidget*>(captionLabel), static_cast<QWidget*>(link)}) {
        power->addFace(child);
    }
    connect(power, &QAbstractButton::clicked, this, [this] { performPower(); });
    stack->addWidget(power);
    power_ = power;

    // 3. The host's error and its restart.
    auto* errorSlot = new HostErrorSlot(model_, body_);
    stack->addWidget(errorSlot);
    errorSlot->setVisible(model_->errorMessage().has_value() || model_->offersAppRestart());

    // 4. The tablet area.
    if (state_.tabletArea == TabletArea::modules) {
        auto* modules = new QHBoxLayout;
        modules->setSpacing(8);
        modules->addWidget(infoModule(body_, "ipad.landscape", MenuBarCopy::tabletHeading,
                                      state_.tabletName, state_.connected, state_.tabletDetail,
                                      true),
                           1);
        modules->addWidget(infoModule(body_, state_.connectionSymbol,
                                      MenuBarCopy::connectionHeading, state_.connectionTitle,
                                      state_.connected, state_.connectionDetail),
                           1);
        stack->addLayout(modules);
        if (state_.factsLine) {
            auto* facts = textLabel(QString::fromStdString(*state_.factsLine),
                                    BrandPalette::captionFont, BrandPalette::textSecondary, body_);
            facts->setWordWrap(true);
            facts->setContentsMargins(12, 0, 12, 0);
            stack->addWidget(facts);
        }
    } else if (state_.tabletArea == TabletArea::addFirstTablet) {
        auto* card = new Card(body_);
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
        stack->addWidget(card);
    }

    // 5. The missing permissions.
    for (const HostPermissionWarning& warning : permissionWarnings(*model_, shell_)) {
        stack->addWidget(new WarningModule(body_, warning));
    }

    // 6. The rows card.
    auto* rows = new Card(body_);
    auto* rowStack = new QVBoxLayout(rows);
    rowStack->setContentsMargins(4, 4, 4, 4);
    rowStack->setSpacing(0);
    auto* open = orvane::rowButton(rows, QStringLiteral("Open Orvane…"), "macwindow",
                                   QStringLiteral("Ctrl+O"), BrandPalette::textPrimary);
    connect(open, &QAbstractButton::clicked, this, [this] { presenter_.open(); });
    auto* displays = orvane::rowButton(rows, QStringLiteral("Display Settings…"), "display", {},
                                       BrandPalette::textPrimary);
    connect(displays, &QAbstractButton::clicked, this, [this] { openDisplaySettings(); });
    rowStack->addWidget(open);
    rowStack->addWidget(displays);
    stack->addWidget(rows);

    // 7. Quit.
    auto* quit = orvane::rowButton(body_, qt(text(MenuBarCopy::quit)), "xmark.circle",
                                   QStringLiteral("Ctrl+Q"), BrandPalette::textSecondary);
    connect(quit, &QAbstractButton::clicked, this, [this] { shell_.terminate(); });
    stack->addWidget(quit);

    layout_->addWidget(body_);
    body_->show();
    if (hadFocus) {
        power_->setFocus();
    }
}

} // namespace orvane
