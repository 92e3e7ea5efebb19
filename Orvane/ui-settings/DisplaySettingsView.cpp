/*
 * Builds the display-settings window's content and keeps it in step with the controller, the host
 * state and the desktop's look. The constructor creates the parts once and subscribes to what they
 * show; after that, changes lead to refresh(), which derives one panel state, writes it to the
 * parts and fits the height last. Edits go the other way, to the controller or its arrangement
 * panel, and come back through the observed fields. Showing and hiding the window keep the
 * open-window set current, and the destructor cuts the subscriptions before the child widgets are
 * deleted.
 */
#include "Orvane/ui-settings/DisplaySettingsView.hpp"

#include "Orvane/shared/Translations.hpp"
#include "Orvane/ui-kit/AuroraBackground.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"
#include "Orvane/ui-kit/GlassPanel.hpp"
#include "Orvane/ui-kit/InfoChip.hpp"
#include "Orvane/ui-kit/ListRow.hpp"
#include "Orvane/ui-kit/SymbolTile.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"
#include "Orvane/ui-settings/DisplaySettingsCopy.hpp"
#include "Orvane/ui-settings/ResolutionMenuModel.hpp"
#include "Orvane/ui-settings/ScreenArrangementView.hpp"
#include "Orvane/ui-settings/SettingsRows.hpp"
#include "Orvane/ui-settings/TextSizeSliderModel.hpp"
#include "Platform/shell/Symbols.hpp"
#include "Platform/system/PlatformWords.hpp"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QPainter>
#include <QPen>
#include <QShowEvent>
#include <QVBoxLayout>

namespace orvane {
namespace {

using viewtext::qs;

// The note shown without a tablet: wrapping text inside a dashed rounded outline.
class DashedNote : public QWidget {
public:
    explicit DashedNote(QWidget* parent)
        : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(BrandPalette::textSecondary.resolve(appearanceOf(this)), 1, Qt::CustomDashLine,
                 Qt::FlatCap, Qt::MiterJoin);
        // Dash lengths count in pen widths: with the width of 1 this draws 4 and skips 3, and a
        // wider pen would stretch both.
        pen.setDashPattern({4, 3});
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // Inset by half the pen width, so the whole stroke lies inside the widget: at a width of
        // 200 the outline runs from 0.5 to 199.5.
        painter.drawPath(Drawing::roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12));
    }
};

// A button whose whole rectangle is its content: no chrome.
class PlainButton : public QAbstractButton {
public:
    explicit PlainButton(QWidget* parent)
        : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
    }
    // The content is a row laid out inside the button, so the size comes from that layout. Before
    // a layout is set, the invalid size states no preference.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

protected:
    // The base class leaves this pure virtual, so it needs a body; the child widgets paint the
    // content.
    void paintEvent(QPaintEvent*) override {}
};

// A link: the accent text in the caption font, dimmed while disabled.
class LinkButton : public QAbstractButton {
public:
    LinkButton(const QString& title, QWidget* parent)
        : QAbstractButton(parent) {
        setText(title);
        setCursor(Qt::PointingHandCursor);
        setFont(BrandPalette::captionFont.font());
    }
    // Measured from the current text, so the link's width follows the translated title that
    // refresh() sets.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 2, metrics.height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(BrandPalette::accent.resolve(appearanceOf(this), isEnabled() ? 1.0 : 0.4));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
};

// Goes depth first, so the nested layouts drop their cached sizes before the layout that asks
// them. Only items that are layouts themselves are followed; a layout belonging to a child widget
// is not reached.
void invalidateNested(QLayout* layout) {
    for (int i = 0; i < layout->count(); ++i) {
        if (QLayout* nested = layout->itemAt(i)->layout()) {
            invalidateNested(nested);
        }
    }
    layout->invalidate();
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(false);
    line->setStyleSheet(QStringLiteral("background-color: rgba(127, 127, 127, 60);"));
    return line;
}

} // namespace

std::string displaySettingsHintText(const PanelHint& hint, std::size_t screenCount,
                                    std::string_view language) {
    using A = DisplaySettingsArrangement;
    // Chooses the wording for the screens drawn smaller: a count of 2 gives the single form, 3 or
    // more the form for all.
    const bool all = screenCount >= 3;
    if (const auto* drag = std::get_if<HintDragTabletOrScreen>(&hint)) {
        std::string out = localized(A::dragTabletOrScreen, language);
        if (drag->drawnSmaller) {
            out += ' ';
            out += localized(all ? A::drawnSmallerAll : A::drawnSmaller, language);
        }
        return out;
    }
    // This hint and the next two exist in English only, so `language` has no effect on them.
    if (std::holds_alternative<HintDragToMatch>(hint)) {
        return std::string(text(DisplaySettingsCopy::hintDragToMatch));
    }
    if (std::holds_alternative<HintDragging>(hint)) {
        return std::string(text(DisplaySettingsCopy::hintDragging));
    }
    if (std::holds_alternative<HintTwoMacScreens>(hint)) {
        // The second sentence comes from text(), not localized(): the first is fixed English, and
        // a translated ending would mix two languages in one hint.
        return "Drag the tablet next to any of your screens. " +
               std::string(all ? text(A::drawnSmallerAll)
                               : text(DisplaySettingsCopy::hintTwoScreensDrawnSmaller));
    }
    if (std::holds_alternative<HintNoTablet>(hint)) {
        return localized(DisplaySettingsGuidance::noTabletDrawing, language);
    }
    // Every alternative not handled above ends here, so a new kind of hint shows the
    // screen-dragging text until it gets its own branch.
    return localized(A::draggingScreen, language);
}

DisplaySettingsView::DisplaySettingsView(Collaborators collaborators, QWidget* parent)
    : QWidget(parent)
    , c_(std::move(collaborators)) {
    setAppearance(this, c_.look.appearance());
    setFixedWidth(fixedWidth);
    // Handed on as a function, not as a finished value, so the parts that get it can ask for the
    // current language later on.
    auto languageOf = [this] { return language(); };

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 16, 24, 24);
    stack->setSpacing(16);

    // Header.
    header_ = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    headerRow->addWidget(new SymbolTile("ipad.landscape", header_));
    // The tablet's name, or the guidance while none is connected: one line either way. It takes
    // the width it needs and no more (the free room goes to the spacer), and gives way only when
    // the chip and the caption, kept at their sizes, leave it less.
    headerTitle_ = new NameLabel(
        std::string_view(), BrandPalette::textPrimary,
        BrandPalette::makeFont(BrandPalette::labelFont.size, FontWeight::semibold), header_);
    headerRow->addWidget(headerTitle_);
    // One chip per link, made once; the one of the tablet's link is shown.
    usbChip_ =
        new InfoChip(qs(DisplaySettingsCopy::connectionUSB), "cable.connector", false, header_);
    headerRow->addWidget(usbChip_);
    wifiChip_ = new InfoChip(qs(DisplaySettingsCopy::connectionWiFi), "wifi", false, header_);
    headerRow->addWidget(wifiChip_);
    headerRow->addStretch(1);
    remembered_ =
        new TokenLabel(qs(DisplaySettingsCopy::rememberedForThisTablet),
                       BrandPalette::textSecondary, BrandPalette::captionFont.font(), header_);
    headerRow->addWidget(remembered_);
    stack->addWidget(header_);

    // Canvas and the hint under it, 8 closer than the other parts.
    auto* canvasBlock = new QVBoxLayout();
    canvasBlock->setSpacing(8);
    canvas_ = new ScreenArrangementView(c_.controller, languageOf, this);
    // The state and the hint depend on whether something is being dragged, which refresh() reads
    // from the canvas.
    canvas_->onDragStateChanged = [this] { refresh(); };
    canvasBlock->addWidget(canvas_);
    hint_ = new TokenLabel(QString(), BrandPalette::textSecondary, BrandPalette::captionFont.font(),
                           this);
    hint_->setWordWrap(true);
    canvasBlock->addWidget(hint_);
    lineRow_ = new QWidget(this);
    auto* lineLayout = new QHBoxLayout(lineRow_);
    lineLayout->setContentsMargins(0, 0, 0, 0);
    lineLayout->setSpacing(8);
    line_ = new TokenLabel(QString(), BrandPalette::textSecondary, BrandPalette::captionFont.font(),
                           lineRow_);
    line_->setWordWrap(true);
    lineLayout->addWidget(line_, 1);
    undo_ = new LinkButton(QString(), lineRow_);
    lineLayout->addWidget(undo_);
    lineLayout->addStretch(0);
    canvasBlock->addWidget(lineRow_);
    stack->addLayout(canvasBlock);
    // The completion captures neither this view nor a strong reference to the controller. It can
    // therefore run after the view is gone, and does nothing once the controller is gone too.
    QObject::connect(undo_, &QAbstractButton::clicked, this, [this] {
        std::weak_ptr<DisplaySettingsController> weak = c_.controller;
        c_.controller->arrangement().undoLastMove(c_.controller->arrangementSituation(), [weak] {
            if (const auto controller = weak.lock()) {
                controller->reload();
            }
        });
    });

    // The no-tablet note.
    note_ = new DashedNote(this);
    auto* noteLayout = new QVBoxLayout(note_);
    noteLayout->setContentsMargins(12, 8, 12, 8);
    noteText_ = new TokenLabel(QString(), BrandPalette::textSecondary,
                               BrandPalette::captionFont.font(), note_);
    noteText_->setWordWrap(true);
    noteLayout->addWidget(noteText_);
    stack->addWidget(note_);

    // The rows.
    auto* rows = new QWidget();
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    rotationRow_ = new RotationRow(c_.controller, languageOf, rows);
    rowsLayout->addWidget(rotationRow_);
    rowsLayout->addWidget(divider(rows));
    textSizeRow_ = new TextSizeRow(c_.controller, languageOf, rows);
    rowsLayout->addWidget(textSizeRow_);
    rowsLayout->addWidget(divider(rows));
    resolutionRow_ = new ResolutionRow(c_.controller, rows);
    rowsLayout->addWidget(resolutionRow_);
    rowsPanel_ = new GlassPanel(rows, this);
    rowsOpacity_ = new OpacityVeil(rowsPanel_, GlassPanel::cornerRadius);
    stack->addWidget(rowsPanel_);

    couldNotApply_ = new GuidanceLine(QString(), this);
    stack->addWidget(couldNotApply_);

    // The desktop's own display settings.
    auto* button = new PlainButton(nullptr);
    button->setAccessibleName(qs(DisplaySettingsCopy::openMacOSDisplaySettings));
    auto* buttonLayout = new QVBoxLayout(button);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    auto* systemRow =
        new PanelRow("display", qs(DisplaySettingsCopy::openMacOSDisplaySettings),
                     qs(DisplaySettingsCopy::staysInMacOSDisplaySettings),
                     new SymbolIcon("arrow.up.right", BrandPalette::textSecondary, 14), button);
    // The row fills the button, so without this it would receive the mouse events itself and the
    // button would not be clicked.
    systemRow->setAttribute(Qt::WA_TransparentForMouseEvents);
    buttonLayout->addWidget(systemRow);
    systemSettings_ = button;
    stack->addWidget(new GlassPanel(button, this));
    // Where this desktop has nothing to open, the window says so under the row (until it closes
    // or a later press opens something).
    noSystemSettings_ = new GuidanceLine(
        qs(platform::platformText(platform::PlatformText::noDisplaySettingsProgram)), this);
    noSystemSettings_->hide();
    stack->addWidget(noSystemSettings_);
    QObject::connect(button, &QAbstractButton::clicked, this, [this] {
        // The result is inverted: false shows the line, true hides one left by an earlier press.
        noSystemSettings_->setVisible(!c_.entry.openSystemSettings());
        // The view's height is fixed, so it has to be set again when the line appears or goes.
        fitHeight();
    });

    // What the view reads.
    DisplaySettingsController& controller = *c_.controller;
    // Subscribes refresh() to one field and stores the matching unsubscription. The field is
    // captured by reference, so it must still exist when the destructor runs the list; c_ still
    // holds the controller at that point.
    const auto watch = [this](auto& field) {
        const auto id = field.observe([this] { refresh(); });
        unobserve_.push_back([&field, id] { field.unobserve(id); });
    };
    watch(controller.connection);
    watch(controller.screens);
    watch(controller.tablet);
    watch(controller.busy);
    watch(controller.arrangement().line);
    watch(controller.arrangement().offersUndo);
    std::weak_ptr<HostStateModel> weakHost = c_.hostState;
    if (c_.hostState) {
        const auto id = c_.hostState->addObserver([this](HostStateProperty property) {
            // The transport only picks the header's chip, so reading it again is enough. The other
            // two call for a reload of the controller, whose watched fields then bring changes
            // back here.
            switch (property) {
            case HostStateProperty::connectedTransport:
                refresh();
                break;
            case HostStateProperty::clientConnected:
            case HostStateProperty::servingState:
                c_.controller->reload();
                break;
            default:
                break;
            }
        });
        // The host is looked up again through a weak pointer, so the stored function does not keep
        // it alive.
        unobserve_.push_back([weakHost, id] {
            if (const auto host = weakHost.lock()) {
                host->removeObserver(id);
            }
        });
    }
    // The look is only referenced, not owned, and the destructor still calls it, so it must
    // outlive this view.
    platform::DesktopLook* look = &c_.look;
    const auto lookID = look->addObserver([this] { setAppearance(this, c_.look.appearance()); });
    unobserve_.push_back([look, lookID] { look->removeObserver(lookID); });

    // Comes last because it reads the canvas and writes to the parts made above, whose pointers
    // have no initial value.
    refresh();
}

DisplaySettingsView::~DisplaySettingsView() {
    // The canvas is a child and is deleted only after this body, so its callback is cleared first;
    // a late call would reach a view already partly destroyed. The observers below are removed
    // here for the same reason.
    canvas_->onDragStateChanged = nullptr;
    for (const auto& unobserve : unobserve_) {
        unobserve();
    }
}

std::string DisplaySettingsView::language() const {
    // A missing language function counts as an empty identifier.
    return preferredLanguageCode(c_.language ? c_.language() : std::string());
}

QSize DisplaySettingsView::sizeHint() const {
    QLayout* stack = layout();
    // Wrapping labels make the height depend on the width, so it is asked for at the fixed width.
    // The plain hint serves when nothing in the stack wraps.
    const int height = stack->hasHeightForWidth() ? stack->totalHeightForWidth(fixedWidth)
                                                  : stack->totalSizeHint().height();
    return {fixedWidth, height};
}

void DisplaySettingsView::fitHeight() {
    // The window takes the height its content needs at the fixed width. A label with new text
    // invalidates only the layout it sits in directly: the layouts nested in it would answer
    // with the height they measured for the old text (the short hint of a drag, say).
    invalidateNested(layout());
    // Must follow the invalidation, since sizeHint() measures through those layouts.
    setFixedHeight(sizeHint().height());
}

InfoChip* DisplaySettingsView::linkChip() const {
    // isVisibleTo() tells whether the chip would show if the view were shown, so the answer also
    // holds while the window is closed; isVisible() would then be false.
    if (usbChip_->isVisibleTo(this)) {
        return usbChip_;
    }
    return wifiChip_->isVisibleTo(this) ? wifiChip_ : nullptr;
}

double DisplaySettingsView::rowsOpacity() const {
    // A hidden veil dims nothing, so it counts as full opacity.
    return rowsOpacity_->isHidden() ? 1.0 : rowsOpacity_->opacity();
}

QString DisplaySettingsView::hintText() const {
    // refresh() shows either the status row or the hint and hides the other, so this returns the
    // text in use.
    return lineRow_->isVisibleTo(this) ? line_->text() : hint_->text();
}

void DisplaySettingsView::refresh() {
    DisplaySettingsController& controller = *c_.controller;
    // Derived before any part is touched, so the header, note, hint and rows all follow the same
    // state during one refresh. The drag values come from the canvas, the rest from the
    // controller.
    state_ = PanelStateModel::derive(controller.screens.get(), controller.tablet.get(),
                                     controller.connection.get(), canvas_->isDragging(),
                                     canvas_->draggedScreen());
    const std::string lang = language();
    // Null unless the connection is PanelConnected; the canvas and two of the rows then get
    // nullopt.
    const PanelTablet* tablet = connectedTabletOf(controller.connection.get());

    // Header.
    if (state_.header.tabletName) {
        headerTitle_->setName(*state_.header.tabletName);
        headerTitle_->setColour(BrandPalette::textPrimary);
        // Without a host state or a connected transport this is nullopt, which equals neither
        // value below, so both chips stay hidden.
        const auto transport = c_.hostState ? c_.hostState->connectedTransport() : std::nullopt;
        usbChip_->setVisible(transport == Transport::usb);
        wifiChip_->setVisible(transport == Transport::wifi);
        remembered_->show();
    } else {
        headerTitle_->setName(localized(DisplaySettingsGuidance::noTabletHeader, lang));
        headerTitle_->setColour(BrandPalette::textSecondary);
        usbChip_->hide();
        wifiChip_->hide();
        remembered_->hide();
    }
    header_->setAccessibleName(headerTitle_->name());

    canvas_->setTabletName(tablet ? std::optional<std::string>(tablet->name) : std::nullopt);

    // Hint or status line.
    const auto& line = controller.arrangement().line.get();
    // A status line takes the hint's place until the arrangement panel clears it.
    if (line) {
        line_->setText(QString::fromStdString(line->text(lang)));
        // Both conditions are needed: a line of another kind shows no link even while the panel
        // still offers an undo.
        const bool offersUndo =
            line->kind == ArrangementLine::Kind::moved && controller.arrangement().offersUndo.get();
        undo_->setText(qs(localized(DisplaySettingsArrangement::undo, lang)));
        undo_->setVisible(offersUndo);
        // While the controller is busy the link stays in place but is dimmed and takes no click.
        undo_->setEnabled(!controller.busy.get());
        hint_->hide();
        lineRow_->show();
    } else {
        hint_->setText(QString::fromStdString(
            displaySettingsHintText(state_.hint, controller.screens.get().size(), lang)));
        hint_->show();
        lineRow_->hide();
    }

    note_->setVisible(!state_.header.tabletName.has_value());
    noteText_->setText(qs(localized(DisplaySettingsGuidance::noTabletNote, lang)));

    rotationRow_->update(state_);
    // The models are built afresh on each refresh from the tablet's choices and what was applied,
    // so these rows get no model from an earlier tablet.
    textSizeRow_->update(tablet ? std::optional<TextSizeSliderModel>(TextSizeSliderModel::make(
                                      tablet->choices.textSize, tablet->applied))
                                : std::nullopt);
    resolutionRow_->update(tablet ? std::optional<ResolutionMenuModel>(
                                        ResolutionMenuModel::make(tablet->choices, tablet->applied))
                                  : std::nullopt);
    rowsPanel_->setEnabled(state_.controlsEnabled);
    // Disabling the panel stops input, and the veil makes that visible. The value 0.4 matches the
    // dimming of a disabled link.
    rowsOpacity_->setOpacity(state_.controlsEnabled ? 1.0 : 0.4);

    couldNotApply_->setText(qs(localized(DisplaySettingsGuidance::couldNotApply, lang)));
    couldNotApply_->setVisible(state_.showsCouldNotApply);
    // Follows all text and visibility changes, because each of them can alter the height.
    fitHeight();
    update();
}

void DisplaySettingsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (appearanceOf(this) == Appearance::dark) {
        AuroraBackground::paint(painter, QRectF(rect()), this);
    } else {
        painter.fillRect(rect(), BrandPalette::background.resolve(Appearance::light));
    }
}

void DisplaySettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, for example when a minimised window is
    // restored. The view then still counts as appeared, so it is neither registered nor reloaded
    // again.
    if (event->spontaneous() && appeared_) {
        return;
    }
    appeared_ = true;
    fitHeight();
    c_.openWindows.insert(AppWindow::displaySettings);
    // Brings in whatever changed while the window was closed.
    c_.controller->reload();
}

void DisplaySettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising is not disappearing.
    if (event->spontaneous()) {
        return;
    }
    disappeared();
}

void DisplaySettingsView::disappeared() {
    // Pairs each removal with an earlier showEvent(); a hide without one changes nothing.
    if (!appeared_) {
        return;
    }
    appeared_ = false;
    c_.openWindows.remove(AppWindow::displaySettings);
    // Lets a reopened window start without the line; the next showEvent() fits the height to
    // match.
    noSystemSettings_->hide();
}

DisplaySettingsWindowContent::DisplaySettingsWindowContent(
    std::optional<DisplaySettingsView::Collaborators> collaborators, QWidget* parent)
    : QWidget(parent) {
    setWindowTitle(qs(DisplaySettingsCopy::windowTitle));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window takes only the size its content allows.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The view uses its controller without checking for null, so a null controller is turned away
    // here just like missing collaborators.
    if (collaborators && collaborators->controller) {
        view_ = new DisplaySettingsView(std::move(*collaborators), this);
        layout->addWidget(view_);
    } else {
        setFixedSize(DisplaySettingsView::fixedWidth, 200);
    }
}

void DisplaySettingsWindowContent::paintEvent(QPaintEvent*) {
    // The view fills the window without margins and paints its own background, so only the empty
    // window needs filling.
    if (view_ == nullptr) {
        QPainter(this).fillRect(rect(), palette().window());
    }
}

} // namespace orvane
