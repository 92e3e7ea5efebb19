/*
 * Builds the main window's modal sheets and the small widgets they are made of. SheetFrame gives
 * each sheet its title, its Done button and a fixed width; a subclass builds its widgets, then
 * passes them to setContent(), and the frame sets its height to match. Later changes in the
 * content come back as layout requests, which fit the height again. SettingsSheet also follows
 * outside state: clicks act on its collaborators, and the login item and the host model call back
 * into refresh(), which reads them again instead of assuming that a click succeeded.
 */
#include "Orvane/ui-main/MainWindowSheets.hpp"

#include "Orvane/ui-kit/Drawing.hpp"
#include "Orvane/ui-kit/GlassButton.hpp"
#include "Orvane/ui-kit/GlassPanel.hpp"
#include "Orvane/ui-kit/ListRow.hpp"
#include "Orvane/ui-kit/SymbolTile.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"
#include "Orvane/ui-main/QRCodeView.hpp"
#include "Orvane/ui-main/TabletAppCopy.hpp"
#include "Orvane/ui-main/TabletAppLink.hpp"
#include "Platform/shell/Symbols.hpp"
#include "Platform/shell/SystemSettingsLinks.hpp"
#include "Platform/system/PlatformWords.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

using viewtext::qs;

// Only the height is fixed; the width is left to the layout, so the line spans the rows it
// separates.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent)
        : QWidget(parent) {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), BrandPalette::border.resolve(appearanceOf(this)));
    }
};

// A plain button showing one symbol.
class SymbolButton : public QAbstractButton {
public:
    SymbolButton(std::string symbol, ColorToken colour, const QString& accessibleName,
                 QWidget* parent)
        : QAbstractButton(parent)
        , symbol_(std::move(symbol))
        , colour_(colour) {
        setAccessibleName(accessibleName);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(20, 20);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isDown() ? 0.6 : 1.0);
        // Inset by 3 on each side, the symbol is 14 × 14 within the 20 × 20 area that takes
        // clicks.
        platform::drawSymbol(painter, symbol_, QRectF(rect()).adjusted(3, 3, -3, -3),
                             colour_.resolve(appearanceOf(this)));
        if (Drawing::showsFocus(this)) {
            // Back to full opacity first, or the focus ring would fade with the symbol while the
            // button is pressed.
            painter.setOpacity(1.0);
            Drawing::paintFocusRing(painter, this, rect(), 4);
        }
    }

private:
    std::string symbol_;
    ColorToken colour_;
};

} // namespace

std::string_view rawValue(MainWindowSheet sheet) {
    // The names are string literals, so the view's data() ends in a null character; the SheetFrame
    // constructor relies on that when it makes the object name from the pointer alone.
    switch (sheet) {
    case MainWindowSheet::addTablet:
        return "addTablet";
    case MainWindowSheet::tablets:
        return "tablets";
    case MainWindowSheet::settings:
        return "settings";
    }
    return {};
}

std::optional<MainWindowSheet> mainWindowSheetFromRaw(std::string_view raw) {
    // The candidates are listed by hand: a sheet added to the enum must be added here too, or its
    // name gives none.
    for (const auto sheet :
         {MainWindowSheet::addTablet, MainWindowSheet::tablets, MainWindowSheet::settings}) {
        if (rawValue(sheet) == raw) {
            return sheet;
        }
    }
    return std::nullopt;
}

// ---- ProminentButton ---------------------------------------------------------------------------

ProminentButton::ProminentButton(const QString& title, QWidget* parent)
    : QPushButton(title, parent) {
    setFont(BrandPalette::labelFont.font());
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
}

QSize ProminentButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    // The title has 12 of padding on each side, but the button is at least 64 wide: a title 30
    // wide would give 54 and gets 64, one 60 wide gives 84.
    return QSize(
        static_cast<int>(std::ceil(std::max(metrics.horizontalAdvance(text()) + 24, 64.0))),
        static_cast<int>(std::ceil(metrics.height() + 10)));
}

void ProminentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const auto appearance = appearanceOf(this);
    const QRectF box = rect();
    // Disabled is tested before pressed, so it decides the fade when both hold.
    painter.setOpacity(!isEnabled() ? 0.4 : (isDown() ? 0.8 : 1.0));
    painter.fillPath(Drawing::roundedRect(box, 6), BrandPalette::accent.resolve(appearance));
    painter.setFont(font());
    painter.setPen(BrandPalette::onAccent.resolve(appearance));
    painter.drawText(box, Qt::AlignCenter, text());
    if (Drawing::showsFocus(this)) {
        painter.setOpacity(1.0);
        Drawing::paintFocusRing(painter, this, box, 6);
    }
}

// ---- SheetFrame --------------------------------------------------------------------------------

SheetFrame::SheetFrame(MainWindowSheet sheet, const QString& title, QWidget* parent)
    : QDialog(parent)
    , sheet_(sheet)
    , layout_(new QVBoxLayout(this))
    , title_(new TokenLabel(title, BrandPalette::textPrimary, BrandPalette::titleFont.font(), this))
    , done_(new ProminentButton(qs(MainWindowCopy::done), this)) {
    setObjectName(QString::fromUtf8(rawValue(sheet).data()));
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    setAppearance(this, Appearance::dark);
    setAttribute(Qt::WA_StyledBackground, false);
    setFixedWidth(sheetWidth);

    layout_->setContentsMargins(24, 24, 24, 24);
    layout_->setSpacing(16);
    title_->setAccessibleName(title);
    title_->setAccessibleDescription(QStringLiteral("header"));
    layout_->addWidget(title_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    // As the default button, Done answers the Return key when no other auto-default button has the
    // focus.
    done_->setDefault(true);
    done_->setAutoDefault(true);
    QObject::connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(done_);
    layout_->addLayout(buttons);
    // The sheet has only its title and button row so far; setContent() fits it again with the
    // content in place.
    fitHeight();
}

void placeOverParent(QWidget& dialog) {
    const QWidget* parent = dialog.parentWidget();
    // Without a parent there is nothing to centre on, and the dialog keeps the position it has.
    if (parent == nullptr) {
        return;
    }
    // The parent may be a widget inside a window, so its top-level window is used, including the
    // frame the desktop draws around it.
    const QRect over = parent->window()->frameGeometry();
    // Centre on centre: with the window's centre at (800, 500), a dialog of 480 × 300 goes to
    // (560, 350).
    QPoint place(over.center().x() - dialog.width() / 2, over.center().y() - dialog.height() / 2);
    // Inside the screen that shows the parent now, when one does.
    if (const QScreen* screen = QGuiApplication::screenAt(over.center())) {
        const QRect room = screen->availableGeometry();
        // QRect::right() is the last pixel inside, hence the + 1: with a room from 0 to 1439, a
        // dialog 480 wide may start at 960 at most. The inner max keeps the upper bound from
        // falling below the lower one, which std::clamp forbids; a dialog wider than the screen
        // then starts at its left edge.
        place.setX(std::clamp(place.x(), room.left(),
                              std::max(room.left(), room.right() + 1 - dialog.width())));
        place.setY(std::clamp(place.y(), room.top(),
                              std::max(room.top(), room.bottom() + 1 - dialog.height())));
    }
    dialog.move(place);
}

void SheetFrame::setVisible(bool visible) {
    // Placed only on the way from hidden to shown, so a repeated call while the sheet is open does
    // not pull it back from where the user moved it. This comes before the base class shows the
    // dialog, so it appears in its place; its width and height are already fixed by then.
    if (visible && !isVisible()) {
        placeOverParent(*this);
    }
    QDialog::setVisible(visible);
}

void SheetFrame::setContent(QWidget* content) {
    // Index 1 lies between the title and the button row, and the layout makes the dialog the
    // content's parent. A second call would put its content above the first, not replace it.
    layout_->insertWidget(1, content);
    fitHeight();
}

bool SheetFrame::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    // A layout request follows when a widget in the content is shown, hidden or changes its size
    // hint, as when SettingsSheet shows its error line. Without this the fixed height would stay
    // as it was and squeeze the content.
    if (event->type() == QEvent::LayoutRequest) {
        fitHeight();
    }
    return handled;
}

void SheetFrame::fitHeight() {
    // Activating the layout or fixing the height can lead back into this method; the flag ends
    // such a nested call at once.
    if (fitting_) {
        return;
    }
    fitting_ = true;
    layout_->activate();
    // The height of wrapped labels depends on their width, so the layout is asked for its height
    // at the sheet's width; where nothing in it depends on width, the plain size hint is enough.
    const int height = layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(sheetWidth)
                                                    : layout_->totalSizeHint().height();
    setFixedHeight(height);
    fitting_ = false;
}

void SheetFrame::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), BrandPalette::background.resolve(appearanceOf(this)));
}

// ---- PlayStoreLinkButton -----------------------------------------------------------------------

namespace {
// Used by both sizeHint() and paintEvent(), which must agree or the arrow would be cut off.
constexpr double linkIconSide = 11;
constexpr double linkIconSpacing = 4;
} // namespace

PlayStoreLinkButton::PlayStoreLinkButton(platform::ApplicationShell& shell, QWidget* parent)
    : QAbstractButton(parent) {
    setText(qs(TabletAppCopy::link));
    setAccessibleName(text());
    setFont(BrandPalette::labelFont.font());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The lambda keeps a reference to the shell, which must therefore outlive the button; with the
    // button as its context, the connection ends with it.
    QObject::connect(this, &QAbstractButton::clicked, this, [&shell] {
        TabletAppLink::open(TabletAppLink::Campaign::storeButton, shell);
    });
}

QSize PlayStoreLinkButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    // A text 90.4 wide gives 90.4 + 4 + 11 = 105.4, rounded up to 106.
    return QSize(static_cast<int>(
                     std::ceil(metrics.horizontalAdvance(text()) + linkIconSpacing + linkIconSide)),
                 static_cast<int>(std::ceil(metrics.height())));
}

void PlayStoreLinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setOpacity(isDown() ? 0.6 : 1.0);
    const QColor colour = BrandPalette::accent.resolve(appearanceOf(this));
    const QFontMetricsF metrics(font());
    const double textWidth = metrics.horizontalAdvance(text());
    painter.setFont(font());
    painter.setPen(colour);
    // The 1 beyond the measured width leaves room for rounding; the arrow is placed from the
    // measured width, not from this rectangle.
    painter.drawText(QRectF(0, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
    const double top = (height() - linkIconSide) / 2;
    platform::drawSymbol(painter, "arrow.up.right",
                         QRectF(textWidth + linkIconSpacing, top, linkIconSide, linkIconSide),
                         colour);
    if (Drawing::showsFocus(this)) {
        painter.setOpacity(1.0);
        Drawing::paintFocusRing(painter, this, rect(), 4);
    }
}

// ---- SettingRow --------------------------------------------------------------------------------

SettingRow::SettingRow(std::string icon, MainWindowCopy title, const QString& detail,
                       ColorToken detailColour, QWidget* control, QWidget* parent)
    : QWidget(parent)
    , control_(control) {
    // The spacer's minimum length of 12 is the layout's spacing on both sides of it.
    layOutListRow(this, std::move(icon), qs(title), detail, detailColour, control);
}

// ---- AddTabletSheet ----------------------------------------------------------------------------

AddTabletSheet::AddTabletSheet(platform::ApplicationShell& shell, QWidget* parent)
    : SheetFrame(MainWindowSheet::addTablet, qs(MainWindowCopy::addTablet), parent)
    , qrCode_(new QRCodeView(150)) {
    // Created without a parent: setContent() hands it to the sheet at the end, and its layouts
    // make it the parent of the widgets added here, qrCode_ included.
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(24);
    row->addWidget(qrCode_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    // This stretch and its twin after the link centre the texts vertically beside the QR code.
    texts->addStretch(1);
    texts->addWidget(new TokenLabel(
        qs(TabletAppCopy::sectionCaption), BrandPalette::textPrimary,
        BrandPalette::makeFont(BrandPalette::bodyFont.size, FontWeight::semibold), content));
    auto* caption = new TokenLabel(qs(TabletAppCopy::qrCaption), BrandPalette::textSecondary,
                                   BrandPalette::captionFont.font(), content);
    caption->setWordWrap(true);
    texts->addWidget(caption);
    texts->addWidget(new PlayStoreLinkButton(shell, content), 0, Qt::AlignLeft);
    texts->addStretch(1);
    // The stretch factor gives the texts all the width the QR code leaves, and the caption wraps
    // within it.
    row->addLayout(texts, 1);
    setContent(content);
}

// ---- TabletsSheet ------------------------------------------------------------------------------

TabletsSheet::TabletsSheet(TrustedDeviceStore& store, SaveTrustedDevices save, bool clientConnected,
                           QWidget* parent)
    : SheetFrame(MainWindowSheet::tablets, qs(MainWindowCopy::pairedHeading), parent)
    , section_(new PairedTabletsSection(store, std::move(save), clientConnected)) {
    // The section was created without a parent; this call makes the sheet its owner.
    setContent(section_);
}

// ---- SettingsSheet -----------------------------------------------------------------------------

SettingsSheet::SettingsSheet(Collaborators collaborators, QWidget* parent)
    : SheetFrame(MainWindowSheet::settings, qs(MainWindowCopy::settingsHeading), parent)
    , c_(std::move(collaborators))
    , loginToggle_(new SwitchToggle(qs(MainWindowCopy::openAtLogin)))
    , checkNow_(new GlassButton(qs(MainWindowCopy::checkNow), BrandPalette::textPrimary))
    , displaySettings_(new SymbolButton("chevron.right", BrandPalette::textSecondary,
                                        qs(MainWindowCopy::displaySettings), nullptr))
    , approvalLine_(new QWidget)
    , openLoginItems_(
          new GlassButton(qs(MainWindowCopy::openLoginItems), BrandPalette::textPrimary))
    , errorLine_(new TokenLabel(QString(), BrandPalette::danger, BrandPalette::captionFont.font()))
    , noDisplaySettings_(new TokenLabel(
          qs(platform::platformText(platform::PlatformText::noDisplaySettingsProgram)),
          BrandPalette::textSecondary, BrandPalette::captionFont.font())) {
    // The controls made in the initialiser list have no parent yet; they find their places in the
    // rows and lines below. The members keep pointers to them for refresh() and the click
    // handlers.
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);

    auto* rows = new QWidget;
    auto* rowStack = new QVBoxLayout(rows);
    rowStack->setContentsMargins(0, 0, 0, 0);
    rowStack->setSpacing(0);
    rowStack->addWidget(new SettingRow("arrow.right.to.line", MainWindowCopy::openAtLogin,
                                       qs(MainWindowCopy::openAtLoginDetail),
                                       BrandPalette::textSecondary, loginToggle_, rows));
    rowStack->addWidget(new Divider(rows));
    // Where the package manager updates the program, the row says so instead of offering a
    // check that never runs.
    const auto updatedElsewhere =
        c_.updates != nullptr ? c_.updates->updatedElsewhere() : std::nullopt;
    rowStack->addWidget(new SettingRow("arrow.triangle.2.circlepath",
                                       MainWindowCopy::checkForUpdatesTitle,
                                       updatedElsewhere ? QString::fromStdString(*updatedElsewhere)
                                                        : qs(MainWindowCopy::checkForUpdatesDetail),
                                       BrandPalette::textSecondary, checkNow_, rows));
    // This comes after the row has been given the button: setVisible(true) on a widget that still
    // has no parent would open it as a window of its own. With no update source at all, the button
    // stays and the row shows its ordinary detail.
    checkNow_->setVisible(!updatedElsewhere);
    rowStack->addWidget(new Divider(rows));
    rowStack->addWidget(new SettingRow(
        "ipad.landscape", MainWindowCopy::tabletAppTitle, qs(MainWindowCopy::tabletAppDetail),
        BrandPalette::textSecondary, new PlayStoreLinkButton(c_.shell), rows));
    rowStack->addWidget(new Divider(rows));
    rowStack->addWidget(new SettingRow("display", MainWindowCopy::displaySettings,
                                       qs(MainWindowCopy::displaySettingsDetail),
                                       BrandPalette::textSecondary, displaySettings_, rows));
    stack->addWidget(new GlassPanel(rows));

    auto* approval = new QHBoxLayout(approvalLine_);
    approval->setContentsMargins(0, 0, 0, 0);
    auto* approvalText =
        new TokenLabel(qs(MainWindowCopy::loginNeedsApproval), BrandPalette::textSecondary,
                       BrandPalette::captionFont.font(), approvalLine_);
    approvalText->setWordWrap(true);
    approval->addWidget(approvalText, 1);
    approval->addWidget(openLoginItems_, 0, Qt::AlignVCenter);
    openLoginItems_->setParent(approvalLine_);
    stack->addWidget(approvalLine_);

    errorLine_->setWordWrap(true);
    errorLine_->setParent(content);
    stack->addWidget(errorLine_);
    // The display settings row leads to the desktop's where the host has no window of its own:
    // where this desktop has none, the sheet says so.
    noDisplaySettings_->setWordWrap(true);
    noDisplaySettings_->setParent(content);
    // Shown only after an attempt to open the display settings has failed; while hidden it takes
    // no room in the layout.
    noDisplaySettings_->hide();
    stack->addWidget(noDisplaySettings_);
    setContent(content);

    // The signal comes from a click, not from setChecked(), so the refresh() in this handler
    // cannot set it off again. If the login item then reports needsApproval, the toggle falls back
    // to off and the approval line appears.
    QObject::connect(loginToggle_, &QAbstractButton::clicked, this, [this](bool checked) {
        c_.loginItem.setEnabled(checked);
        refresh(); // the toggle shows what the service reports, not what was asked
    });
    QObject::connect(checkNow_, &QAbstractButton::clicked, this, [this] {
        // Both the update source and its updater may be absent, and the click then does nothing.
        // The updater is looked up at each click, not kept.
        if (c_.updates != nullptr) {
            if (auto* updater = c_.updates->updaterController()) {
                updater->checkForUpdates();
            }
        }
    });
    // open() reports whether it succeeded, so a later success takes the line away again.
    QObject::connect(displaySettings_, &QAbstractButton::clicked, this,
                     [this] { noDisplaySettings_->setVisible(!c_.displaySettings.open()); });
    QObject::connect(openLoginItems_, &QAbstractButton::clicked, this, [this] {
        c_.shell.openUrl(std::string(platform::SystemSettingsLinks::loginItems));
    });

    QPointer<SettingsSheet> self(this);
    // onChange holds a single callback, so the one already there is saved and called first from
    // the new one; its owner still hears of changes while the sheet exists. The QPointer skips the
    // sheet's own part once the sheet is gone.
    previousLoginObserver_ = c_.loginItem.onChange;
    c_.loginItem.onChange = [self, previous = previousLoginObserver_] {
        if (previous) {
            previous();
        }
        if (self) {
            self->refresh();
        }
    };
    // Of the model's properties, refresh() reads only canCheckForUpdates, so changes to others are
    // passed over.
    hostObserver_ = c_.model->addObserver([self](HostStateProperty property) {
        if (self && property == HostStateProperty::canCheckForUpdates) {
            self->refresh();
        }
    });
    refresh();
}

SettingsSheet::~SettingsSheet() {
    // Puts back the callback found at construction. This suits a last-in, first-out order: a
    // callback installed after this sheet's own would be overwritten here. The login item and the
    // model must still be alive at this point.
    c_.loginItem.onChange = previousLoginObserver_;
    c_.model->removeObserver(hostObserver_);
}

void SettingsSheet::showEvent(QShowEvent* event) {
    SheetFrame::showEvent(event);
    // Spontaneous show events come from the window system, as when a minimised window returns, and
    // are skipped. When the application shows the sheet, the login item is refreshed first, and
    // the explicit refresh() updates the widgets even if that brings no onChange call.
    if (!event->spontaneous()) {
        c_.loginItem.refresh();
        refresh();
    }
}

void SettingsSheet::refresh() {
    // The state on checks the toggle; needsApproval leaves it unchecked and shows the approval
    // line; with another state the toggle is unchecked and the line hidden.
    const auto state = c_.loginItem.state();
    loginToggle_->setChecked(state == LoginItemState::on);
    approvalLine_->setVisible(state == LoginItemState::needsApproval);
    const auto& error = c_.loginItem.errorMessage();
    errorLine_->setText(error ? QString::fromStdString(*error) : QString());
    errorLine_->setVisible(error.has_value());
    // Only the enabled state follows the host here; whether the button is offered at all was
    // settled in the constructor.
    checkNow_->setEnabled(c_.model->canCheckForUpdates());
}

} // namespace orvane
