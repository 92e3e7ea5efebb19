/*
 * Draws the status dot and word from a single source_ callback, which sizeHint(), the accessible
 * name and painting all call afresh, so no copy of the state is kept. One constructor builds that
 * callback over the host model and observes the model; the other takes a callback from the caller
 * and observes nothing, leaving refresh() to the caller. refresh() renews the name, the size given
 * to the layout and the picture together.
 */
#include "Orvane/ui-main/HostStatusLabel.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-main/HostControls.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPointer>
#include <cmath>

namespace orvane {
namespace {

constexpr double dotSide = 9;
constexpr double spacing = 8;

} // namespace

HostStatusLabel::HostStatusLabel(std::shared_ptr<HostStateModel> model, const QFont& font,
                                 QWidget* parent)
    : QWidget(parent)
    , model_(std::move(model)) {
    // The raw pointer stays valid because model_ keeps the model alive and, declared before
    // source_, is destroyed after it.
    source_ = [model = model_.get()] {
        return hostStatusWord(model->servingState(), model->statusSummary());
    };
    setFont(font);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QPointer<HostStatusLabel> self(this);
    observer_ = model_->addObserver([self](HostStateProperty property) {
        if (self && (property == HostStateProperty::servingState ||
                     property == HostStateProperty::errorMessage ||
                     property == HostStateProperty::clientConnected ||
                     property == HostStateProperty::encoding ||
                     property == HostStateProperty::connectedDeviceName)) {
            self->refresh();
        }
    });
    refresh();
}

HostStatusLabel::HostStatusLabel(std::function<HostStatusWord()> source, const QFont& font,
                                 QWidget* parent)
    : QWidget(parent)
    , source_(std::move(source)) {
    // The callback must not be empty: refresh() below already calls it.
    setFont(font);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    refresh();
}

HostStatusLabel::~HostStatusLabel() {
    // Null when the label was built over a callback, where no observer was registered.
    if (model_) {
        model_->removeObserver(observer_);
    }
}

QString HostStatusLabel::word() const {
    return QString::fromStdString(source_().word);
}

void HostStatusLabel::refresh() {
    setAccessibleName(word());
    updateGeometry();
    update();
}

QSize HostStatusLabel::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Rounded up so the last letter is not cut: a word 40.3 wide gives 9 + 8 + 40.3 = 57.3, hence
    // 58.
    return QSize(static_cast<int>(std::ceil(dotSide + spacing + metrics.horizontalAdvance(word()))),
                 static_cast<int>(std::ceil(std::max(dotSide, metrics.height()))));
}

QRectF HostStatusLabel::dotRect() const {
    // Centred vertically: at height 17 the dot starts at y = 4.
    return QRectF(0, (height() - dotSide) / 2, dotSide, dotSide);
}

void HostStatusLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const auto appearance = appearanceOf(this);
    const auto status = source_();
    painter.setPen(Qt::NoPen);
    painter.setBrush(status.dot.resolve(appearance));
    painter.drawEllipse(dotRect());
    painter.setFont(font());
    painter.setPen(BrandPalette::textPrimary.resolve(appearance));
    painter.drawText(QRectF(dotSide + spacing, 0, width() - dotSide - spacing, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(status.word));
}

} // namespace orvane
