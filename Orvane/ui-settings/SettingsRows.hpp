#pragma once

// The rows of the display-settings window's panel: rotation, text size and resolution, on the
// shared row layout, and the warning line. The rows keep no state: the view hands them the panel
// state and the control models at each update, and each control hands its change to the
// controller. Every edit but a move costs the tablet a reconnect, so only a deliberate choice of
// another value applies: the text-size knob applies nothing while it is dragged, nor when it is
// let go where it started; a wheel step, a programmatic selection and a pick of the entry already
// in effect apply nothing.

#include "Orvane/ui-settings/DisplaySettingsController.hpp"
#include "Orvane/ui-settings/PanelStateModel.hpp"
#include "Orvane/ui-settings/ResolutionMenuModel.hpp"
#include "Orvane/ui-settings/TextSizeSliderModel.hpp"

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QSlider;

namespace orvane {

class MenuPicker;
class SwitchToggle;
class TokenLabel;

// The language code the translated texts are looked up in, read each time they are built.
using LanguageCode = std::function<std::string()>;

// Shows its target as if drawn at `opacity` over the window's background: a layer of the
// background colour at 1 − opacity over it. (A graphics effect would blend exactly, but effects
// do not render into offscreen images at other pixel ratios.) Takes no input.
class OpacityVeil : public QWidget {
public:
    // `cornerRadius`: the target's own rounding, so that the veil covers only the target.
    explicit OpacityVeil(QWidget* target, double cornerRadius = 0);

    void setOpacity(double opacity);
    double opacity() const { return opacity_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* target_;
    double cornerRadius_;
    double opacity_ = 1;
};

// An icon tile, a title over a wrapping second line, and a control at the trailing end; padded
// 12, spacing 12, at least 44 high.
class PanelRow : public QWidget {
public:
    PanelRow(std::string icon, const QString& title, const QString& secondLine, QWidget* control,
             QWidget* parent = nullptr);

    void setSecondLine(const QString& text);
    QString secondLine() const;
    QWidget* control() const { return control_; }

private:
    TokenLabel* secondLine_;
    QWidget* control_;
};

// The warning symbol and a wrapping line of text.
class GuidanceLine : public QWidget {
public:
    explicit GuidanceLine(const QString& text, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

private:
    TokenLabel* text_;
};

class RotationRow : public QWidget {
public:
    RotationRow(std::shared_ptr<DisplaySettingsController> controller, LanguageCode language,
                QWidget* parent = nullptr);

    void update(const PanelStateModel& state);
    MenuPicker* picker() const { return picker_; }
    PanelRow* row() const { return row_; }

private:
    std::shared_ptr<DisplaySettingsController> controller_;
    LanguageCode language_;
    PanelRow* row_;
    MenuPicker* picker_;
};

class TextSizeRow : public QWidget {
public:
    TextSizeRow(std::shared_ptr<DisplaySettingsController> controller, LanguageCode language,
                QWidget* parent = nullptr);
    ~TextSizeRow() override;
    TextSizeRow(const TextSizeRow&) = delete;
    TextSizeRow& operator=(const TextSizeRow&) = delete;

    void update(const std::optional<TextSizeSliderModel>& slider);

    PanelRow* row() const { return row_; }
    SwitchToggle* automaticSwitch() const { return switch_; }
    QSlider* slider() const { return slider_; }
    // The slider and its end labels: 0.5 while automatic, else 1.
    double sliderOpacity() const { return sliderOpacity_; }
    GuidanceLine* hardToRead() const { return hardToRead_; }

private:
    void switchToggled(bool on);
    void sliderValueChanged(int value);
    void sliderReleased();
    void showSliderValue();

    std::shared_ptr<DisplaySettingsController> controller_;
    LanguageCode language_;
    std::optional<TextSizeSliderModel> model_;
    PanelRow* row_;
    SwitchToggle* switch_;
    QWidget* sliderBlock_;
    QSlider* slider_;
    QWidget* endLabels_;
    OpacityVeil* sliderVeil_;
    OpacityVeil* labelsVeil_;
    GuidanceLine* hardToRead_;
    double sliderOpacity_ = 1;
    bool updating_ = false;
    platform::Observed<std::optional<int>>::ObserverID sliderObserver_ = 0;
};

class ResolutionRow : public QWidget {
public:
    ResolutionRow(std::shared_ptr<DisplaySettingsController> controller, QWidget* parent = nullptr);

    void update(const std::optional<ResolutionMenuModel>& menu);
    MenuPicker* picker() const { return picker_; }

private:
    void choose(const ResolutionMenuModel& menu, const ResolutionMenuItem& item);

    std::shared_ptr<DisplaySettingsController> controller_;
    PanelRow* row_;
    MenuPicker* picker_;
};

// h = picture width ÷ mode point width × 100, rounded halves away from zero: the scale that keeps
// the look applied now.
int appliedHundredths(const AppliedChoices& applied);

} // namespace orvane
