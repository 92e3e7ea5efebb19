/*
 * Builds the panel's rows and turns what the user does in them into changes for the shared
 * controller. Data comes in through each row's update(), which rewrites the widgets from a model;
 * edits go out through apply(), or for the text-size knob through the controller's live sliderStop
 * and then commitSliderStop(). The text-size row also observes that live stop, and uses updating_
 * to tell its own knob movements from the user's. Picker entries already in effect are given no
 * action, so choosing them sends nothing.
 */
#include "Orvane/ui-settings/SettingsRows.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"
#include "Orvane/ui-kit/ListRow.hpp"
#include "Orvane/ui-kit/SwitchToggle.hpp"
#include "Orvane/ui-kit/SymbolTile.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"
#include "Orvane/ui-settings/DisplaySettingsCopy.hpp"
#include "Orvane/ui-settings/MenuPicker.hpp"
#include "Orvane/ui-settings/RotationGlyph.hpp"
#include "Platform/shell/Symbols.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <array>
#include <cmath>

namespace orvane {
namespace {

using transport::WireRotation;
using viewtext::qs;

struct RotationEntry {
    WireRotation rotation;
    DisplaySettingsCopy first;
    DisplaySettingsCopy second;
};
// RotationRow::update selects an entry by the numeric value of the shown rotation, so the position
// of each row here must equal the value of its WireRotation; reordering the rows would make the
// picker show the wrong entry.
constexpr std::array<RotationEntry, 4> rotationEntries{{
    {WireRotation::standard, DisplaySettingsCopy::rotationStandard, DisplaySettingsCopy::landscape},
    {WireRotation::rotated90, DisplaySettingsCopy::rotation90,
     DisplaySettingsCopy::portraitTurnedRight},
    {WireRotation::rotated180, DisplaySettingsCopy::rotation180,
     DisplaySettingsCopy::landscapeUpsideDown},
    {WireRotation::rotated270, DisplaySettingsCopy::rotation270,
     DisplaySettingsCopy::portraitTurnedLeft},
}};

// The text-size slider. A wheel step would apply the next stop at once: left to whatever lies
// behind.
class KnobSlider : public QSlider {
public:
    using QSlider::QSlider;

protected:
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

// An automatic item carries no size and yields a default PixelSize, so callers deal with that case
// before asking.
PixelSize sizeOf(const ResolutionMenuItem& item) {
    if (const auto* ladder = std::get_if<LadderMenuItem>(&item)) {
        return ladder->size;
    }
    if (const auto* kept = std::get_if<KeptMenuItem>(&item)) {
        return kept->size;
    }
    return {};
}

} // namespace

// A picture 2560 wide on a mode 1707 points wide gives 149.97, so 150. With a point width of 0 the
// floating-point division gives infinity or NaN, which lround could not turn into a usable number;
// 100 is returned instead.
int appliedHundredths(const AppliedChoices& applied) {
    const double ratio = static_cast<double>(applied.picture.width) /
                         static_cast<double>(applied.mode.points.width) * 100.0;
    return std::isfinite(ratio) ? static_cast<int>(std::lround(ratio)) : 100;
}

// ---- OpacityVeil ------------------------------------------------------------------------------

OpacityVeil::OpacityVeil(QWidget* target, double cornerRadius)
    : QWidget(target)
    , target_(target)
    , cornerRadius_(cornerRadius) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The veil is a child of its target but in no layout, so it has to watch the target's events
    // to learn of a new size.
    target->installEventFilter(this);
    setGeometry(target->rect());
    hide();
}

// At 1 or above the veil is hidden altogether. Below 1 it is fitted and raised again before it
// shows, and the final update() repaints it when only the opacity changed and it was visible
// already.
void OpacityVeil::setOpacity(double opacity) {
    opacity_ = opacity;
    setVisible(opacity < 1);
    if (opacity < 1) {
        setGeometry(target_->rect());
        raise();
    }
    update();
}

// A child added later would be stacked above the veil and show undimmed, so the veil is raised
// again as well as resized. Returning false lets the target still handle the event itself.
bool OpacityVeil::eventFilter(QObject* watched, QEvent* event) {
    if (watched == target_ &&
        (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded)) {
        setGeometry(target_->rect());
        raise();
    }
    return false;
}

void OpacityVeil::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The alpha is the complement of the opacity: at 0.5 the background covers half, at 0.2 it
    // covers 0.8 and only a fifth of the target shows through.
    const QColor veil = BrandPalette::background.resolve(appearanceOf(this), 1 - opacity_);
    if (cornerRadius_ <= 0) {
        painter.fillRect(rect(), veil);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(veil);
    painter.drawPath(Drawing::roundedRect(QRectF(rect()), cornerRadius_));
}

// ---- PanelRow ---------------------------------------------------------------------------------

PanelRow::PanelRow(std::string icon, const QString& title, const QString& secondLine,
                   QWidget* control, QWidget* parent)
    : QWidget(parent)
    , control_(control) {
    // The label of the second line is kept so that setSecondLine can change its text without
    // laying the row out again.
    secondLine_ = layOutListRow(this, std::move(icon), title, secondLine,
                                BrandPalette::textSecondary, control);
    setMinimumHeight(44);
}

void PanelRow::setSecondLine(const QString& text) {
    secondLine_->setText(text);
}

QString PanelRow::secondLine() const {
    return secondLine_->text();
}

// ---- GuidanceLine -----------------------------------------------------------------------------

GuidanceLine::GuidanceLine(const QString& text, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // Hidden from accessibility.
    auto* warning = new SymbolIcon("exclamationmark.triangle", BrandPalette::warning, 13, this);
    warning->setAccessibleName(QString());
    // Top alignment keeps the symbol beside the first line when the text wraps, and the stretch of
    // the label below gives it all the remaining width.
    layout->addWidget(warning, 0, Qt::AlignTop);
    text_ = new TokenLabel(text, BrandPalette::textPrimary, BrandPalette::captionFont.font(), this);
    text_->setWordWrap(true);
    layout->addWidget(text_, 1);
}

void GuidanceLine::setText(const QString& text) {
    text_->setText(text);
}

QString GuidanceLine::text() const {
    return text_->text();
}

// ---- RotationRow ------------------------------------------------------------------------------

RotationRow::RotationRow(std::shared_ptr<DisplaySettingsController> controller,
                         LanguageCode language, QWidget* parent)
    : QWidget(parent)
    , controller_(std::move(controller))
    , language_(std::move(language)) {
    picker_ = new MenuPicker(qs(DisplaySettingsCopy::rotationTitle));
    row_ = new PanelRow("rotate.right", qs(DisplaySettingsCopy::rotationTitle),
                        qs(DisplaySettingsCopy::rotationSubtitle), picker_, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(row_);
}

void RotationRow::update(const PanelStateModel& state) {
    // The guidance is looked up in the current language at each update, so a change of language
    // shows at the next one.
    row_->setSecondLine(state.rotationSecondLine == RotationSecondLine::updateTablet
                            ? qs(localized(DisplaySettingsGuidance::updateTablet, language_()))
                            : qs(DisplaySettingsCopy::rotationSubtitle));
    picker_->setEnabled(state.isRotationEnabled);
    // Null is allowed: with no tablet there is no stored rotation to compare, and the shown one
    // alone decides what is in effect. With standard shown but rotated90 stored, the standard
    // entry stays pickable and stores standard.
    const PanelTablet* tablet = connectedTabletOf(controller_->connection.get());
    std::vector<MenuPicker::Entry> entries;
    for (const RotationEntry& entry : rotationEntries) {
        const WireRotation rotation = entry.rotation;
        // The picker shows the applied rotation. Picking it again changes nothing, unless the
        // stored one differs (it could not be applied): then the pick keeps what is in use.
        const bool inEffect = rotation == state.shownRotation &&
                              (tablet == nullptr || tablet->choices.rotation == rotation);
        std::function<void()> choose;
        if (!inEffect) {
            // The action holds its own shared pointer to the controller and a copy of the
            // rotation, so it depends neither on this row nor on the loop variable.
            choose = [controller = controller_, rotation] {
                controller->apply(RotationChange{rotation});
            };
        }
        entries.push_back(
            MenuPicker::Entry{qs(entry.first) + QStringLiteral(" · ") + qs(entry.second),
                              RotationGlyph::image(rotation), std::move(choose)});
    }
    picker_->setEntries(std::move(entries), static_cast<int>(state.shownRotation));
}

// ---- TextSizeRow ------------------------------------------------------------------------------

TextSizeRow::TextSizeRow(std::shared_ptr<DisplaySettingsController> controller,
                         LanguageCode language, QWidget* parent)
    : QWidget(parent)
    , controller_(std::move(controller))
    , language_(std::move(language)) {
    auto* control = new QWidget();
    auto* controlLayout = new QHBoxLayout(control);
    controlLayout->setContentsMargins(0, 0, 0, 0);
    controlLayout->setSpacing(8);
    controlLayout->addWidget(new TokenLabel(qs(DisplaySettingsCopy::automatic),
                                            BrandPalette::textSecondary,
                                            BrandPalette::captionFont.font(), control));
    switch_ = new SwitchToggle(qs(DisplaySettingsCopy::automatic), control);
    controlLayout->addWidget(switch_);
    // Connected to clicked, which setChecked does not emit, so update() can set the switch without
    // applying a change.
    QObject::connect(switch_, &QAbstractButton::clicked, this,
                     [this](bool checked) { switchToggled(checked); });

    row_ = new PanelRow("textformat.size", qs(DisplaySettingsCopy::textSizeTitle),
                        qs(DisplaySettingsCopy::automatic), control, this);

    sliderBlock_ = new QWidget(this);
    auto* block = new QVBoxLayout(sliderBlock_);
    block->setContentsMargins(52, 0, 12, 12);
    block->setSpacing(2);
    slider_ = new KnobSlider(Qt::Horizontal, sliderBlock_);
    // Seven stops, 0 to 6; the knob's value is the stop index itself, passed unchanged to and from
    // the controller's sliderStop.
    slider_->setRange(0, 6);
    slider_->setSingleStep(1);
    slider_->setPageStep(1);
    slider_->setTickPosition(QSlider::TicksBelow);
    slider_->setTickInterval(1);
    slider_->setAccessibleName(qs(DisplaySettingsCopy::textSizeTitle));
    block->addWidget(slider_);
    // valueChanged fires for setValue too, not just for the user's moves; sliderValueChanged tells
    // them apart by updating_.
    QObject::connect(slider_, &QSlider::valueChanged, this,
                     [this](int value) { sliderValueChanged(value); });
    QObject::connect(slider_, &QSlider::sliderReleased, this, [this] { sliderReleased(); });

    endLabels_ = new QWidget(sliderBlock_);
    auto* ends = new QHBoxLayout(endLabels_);
    ends->setContentsMargins(0, 0, 0, 0);
    ends->addWidget(new TokenLabel(qs(DisplaySettingsCopy::largerText), BrandPalette::textSecondary,
                                   BrandPalette::captionFont.font(), endLabels_));
    ends->addStretch(1);
    ends->addWidget(new TokenLabel(qs(DisplaySettingsCopy::moreSpace), BrandPalette::textSecondary,
                                   BrandPalette::captionFont.font(), endLabels_));
    block->addWidget(endLabels_);
    // The slider and its end labels get a veil each instead of one over the whole block, so the
    // warning line beneath them is never dimmed.
    sliderVeil_ = new OpacityVeil(slider_);
    labelsVeil_ = new OpacityVeil(endLabels_);

    hardToRead_ = new GuidanceLine(qs(localized(DisplaySettingsGuidance::hardToRead, language_())),
                                   sliderBlock_);
    hardToRead_->setContentsMargins(0, 6, 0, 0);
    hardToRead_->hide();
    block->addWidget(hardToRead_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(row_);
    layout->addWidget(sliderBlock_);

    // The knob follows the controller's live stop while it is dragged.
    sliderObserver_ = controller_->sliderStop.observe([this] { showSliderValue(); });
    // Puts the row in its state without a model. It must come last, since update() touches the
    // switch, slider, veils and warning line made above.
    update(std::nullopt);
}

// The observer captures this row, and the shared controller may outlive it, so the observer must
// be removed before the row goes.
TextSizeRow::~TextSizeRow() {
    controller_->sliderStop.unobserve(sliderObserver_);
}

// Stores the model first, because showSliderValue reads it at the end. Without a model the row
// reads "Automatic" with the switch on, and both controls are disabled.
void TextSizeRow::update(const std::optional<TextSizeSliderModel>& slider) {
    model_ = slider;
    updating_ = true;
    row_->setSecondLine(slider ? QString::fromStdString(slider->secondLine)
                               : qs(DisplaySettingsCopy::automatic));
    switch_->setEnabled(slider.has_value());
    switch_->setChecked(slider ? slider->isAutomatic : true);
    slider_->setEnabled(slider.has_value() && !slider->isAutomatic);
    slider_->setAccessibleDescription(slider ? QString::fromStdString(slider->secondLine)
                                             : QString());
    // Dimmed only when a model says automatic; without a model the slider is disabled but keeps
    // full opacity.
    sliderOpacity_ = slider && slider->isAutomatic ? 0.5 : 1.0;
    sliderVeil_->setOpacity(sliderOpacity_);
    labelsVeil_->setOpacity(sliderOpacity_);
    // The warning shows when the picture has fewer pixels across than the mode has points: 1600 on
    // 1920 gives 0.83 and shows it, 1920 on 1920 gives 1 and does not. A point width of 0 gives
    // infinity or NaN, and neither is below 1.
    const bool hard = slider && static_cast<double>(slider->applied.picture.width) /
                                        static_cast<double>(slider->applied.mode.points.width) <
                                    1.0;
    hardToRead_->setText(qs(localized(DisplaySettingsGuidance::hardToRead, language_())));
    hardToRead_->setVisible(hard);
    updating_ = false;
    showSliderValue();
}

// The live stop goes first, so an update arriving during a drag does not pull the knob back to the
// model's stop. With neither a live stop nor a model the knob rests at 3, the middle of 0 to 6.
void TextSizeRow::showSliderValue() {
    const std::optional<int>& live = controller_->sliderStop.get();
    const int value = live ? *live : model_ ? model_->knobStopIndex : 3;
    if (slider_->value() != value) {
        // The earlier flag is restored rather than cleared, so a call made while the row is
        // already updating does not end that guard too soon.
        const bool wasUpdating = updating_;
        updating_ = true;
        slider_->setValue(value);
        updating_ = wasUpdating;
    }
}

// Turning automatic off stores the scale in use now, so the look stays as it is: a picture 1920
// wide on 1280 points becomes a scale of 150.
void TextSizeRow::switchToggled(bool on) {
    if (!model_) {
        return;
    }
    if (on) {
        controller_->apply(TextSizeChange{AutomaticTextSize{}});
    } else {
        controller_->apply(TextSizeChange{ScaledTextSize{appliedHundredths(model_->applied)}});
    }
}

// Changes made by the row itself, or with no model to edit, stop here; otherwise showing a value
// would send it back to the controller as an edit.
void TextSizeRow::sliderValueChanged(int value) {
    if (updating_ || !model_) {
        return;
    }
    // The knob is being moved: only the live stop changes; the release applies it.
    controller_->sliderStop.set(value);
    if (!slider_->isSliderDown()) {
        // A step by key or click ends its editing at once.
        controller_->commitSliderStop();
    }
}

void TextSizeRow::sliderReleased() {
    if (!model_) {
        return;
    }
    const std::optional<int> stop = controller_->sliderStop.get();
    // With the model at stop 2, a drag to 4 and back to 2 ends here and costs no reconnect, while
    // letting go at 4 commits. Clearing the live stop hands the knob back to the model's stop.
    if (stop && *stop == model_->knobStopIndex) {
        // Let go where it started: nothing to apply.
        controller_->sliderStop.set(std::nullopt);
        return;
    }
    controller_->commitSliderStop();
}

// ---- ResolutionRow ----------------------------------------------------------------------------

ResolutionRow::ResolutionRow(std::shared_ptr<DisplaySettingsController> controller, QWidget* parent)
    : QWidget(parent)
    , controller_(std::move(controller)) {
    picker_ = new MenuPicker(qs(DisplaySettingsCopy::resolutionTitle));
    row_ = new PanelRow("display", qs(DisplaySettingsCopy::resolutionTitle),
                        qs(DisplaySettingsCopy::resolutionSubtitle), picker_, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(row_);
    // Until a menu is handed in, the picker shows a single disabled "Automatic" entry.
    update(std::nullopt);
}

void ResolutionRow::update(const std::optional<ResolutionMenuModel>& menu) {
    // Without a menu the lone entry has no action and the picker is disabled, so nothing can be
    // applied from it.
    if (!menu) {
        picker_->setEntries({MenuPicker::Entry{qs(DisplaySettingsCopy::automatic), {}, {}}}, 0);
        picker_->setEnabled(false);
        return;
    }
    // Tells a chosen "Automatic" from a fallback to it. If a fixed size is stored but the menu
    // selects the automatic item, the two disagree and that entry gets an action, so picking it
    // stores automatic.
    const bool storedAutomatic =
        std::holds_alternative<AutomaticResolution>(menu->choices.resolution);
    std::vector<MenuPicker::Entry> entries;
    int selected = 0;
    for (std::size_t i = 0; i < menu->items.size(); ++i) {
        const ResolutionMenuItem& item = menu->items[i];
        QString title;
        std::function<void()> choose;
        const bool isAutomatic = std::holds_alternative<AutomaticMenuItem>(item);
        // The selected item takes the row text from the model, whatever its kind. If no item
        // equals the selected one, the index stays 0 and the first entry is shown.
        if (item == menu->selected) {
            title = QString::fromStdString(menu->rowText);
            selected = static_cast<int>(i);
        } else if (isAutomatic) {
            title = qs(DisplaySettingsCopy::automatic);
        } else {
            const PixelSize size = sizeOf(item);
            title = QString::fromStdString(
                formatCopy(text(DisplaySettingsCopy::sizeFormat), {size.width, size.height}));
        }
        // The entry shown is the size in use; picking it again changes nothing, unless it is
        // "Automatic" standing in for a stored size that could not be applied.
        const bool inEffect = item == menu->selected && isAutomatic == storedAutomatic;
        if (!inEffect) {
            // The model and item are copied into the action because `menu` belongs to the caller
            // and the action runs later, when the entry is picked. It also captures this row,
            // which must still exist then.
            choose = [this, model = *menu, item] { this->choose(model, item); };
        }
        entries.push_back(MenuPicker::Entry{title, {}, std::move(choose)});
    }
    picker_->setEntries(std::move(entries), selected);
    picker_->setEnabled(true);
}

// An automatic item matches neither branch and keeps the initial AutomaticResolution. A ladder
// item is stored by its index, a kept one by its pixel size.
void ResolutionRow::choose(const ResolutionMenuModel& menu, const ResolutionMenuItem& item) {
    ResolutionChoice choice = AutomaticResolution{};
    if (const auto* ladder = std::get_if<LadderMenuItem>(&item)) {
        choice = LadderResolution{ladder->index};
    } else if (const auto* kept = std::get_if<KeptMenuItem>(&item)) {
        choice = LegacyPixelsResolution{kept->size};
    }
    TextSizeChoice textSize = menu.choices.textSize;
    // A pinned mode belongs to the old picture size: keep its look as a scale instead.
    if (std::holds_alternative<PinnedTextSize>(textSize)) {
        // The scale comes from the choices applied when the menu was built: a pinned mode of 1280
        // points under a picture 2560 wide becomes 200. Automatic and scaled text sizes pass
        // through unchanged.
        textSize = ScaledTextSize{appliedHundredths(menu.applied)};
    }
    // Resolution and text size travel in one change, so the tablet pays for one edit and never
    // runs the new resolution with the old pinned mode in between.
    controller_->apply(ResolutionChange{choice, textSize});
}

} // namespace orvane
