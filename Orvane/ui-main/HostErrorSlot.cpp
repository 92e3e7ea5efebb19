#include "Orvane/ui-main/HostErrorSlot.hpp"

#include "Orvane/ui-kit/BorderedButton.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"

#include <QEvent>
#include <QPointer>
#include <QVBoxLayout>

namespace orvane {

HostErrorSlot::HostErrorSlot(std::shared_ptr<HostStateModel> model, QWidget* parent)
    : QWidget(parent)
    , model_(std::move(model))
    , layout_(new QVBoxLayout(this))
    , message_(
          new TokenLabel(QString(), BrandPalette::danger, BrandPalette::captionFont.font(), this))
    , button_(new BorderedButton(QString(), this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(6);
    message_->setWordWrap(true);
    message_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    layout_->addWidget(message_);
    layout_->addWidget(button_, 0, Qt::AlignLeft);
    QObject::connect(button_, &BorderedButton::clicked, this, [this] { model_->restartApp(); });
    QPointer<HostErrorSlot> self(this);
    observer_ = model_->addObserver([self](HostStateProperty property) {
        if (self && (property == HostStateProperty::errorMessage ||
                     property == HostStateProperty::offersAppRestart)) {
            self->refresh();
        }
    });
    refresh();
}

HostErrorSlot::~HostErrorSlot() {
    model_->removeObserver(observer_);
}

void HostErrorSlot::refresh() {
    const auto& error = model_->errorMessage();
    message_->setVisible(error.has_value());
    message_->setText(error ? QString::fromStdString(*error) : QString());
    button_->setVisible(model_->offersAppRestart());
    // The title follows the desktop's language each time the slot is drawn.
    const QString title = QString::fromStdString(restartTitle());
    button_->setText(title);
    button_->setAccessibleName(title);
    button_->updateGeometry();
    const bool shown = error.has_value() || model_->offersAppRestart();
    // Not yet in a container, the slot would open as a window of its own, and its layout would
    // pin its minimum size to that window's width: later placed wider, its wrapped message kept
    // the height of that window, not the one its place needs.
    if (!isWindow() || !shown) {
        setVisible(shown);
    }
    updateGeometry();
}

bool HostErrorSlot::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange && !isWindow()) {
        refresh();
    }
    return QWidget::event(event);
}

} // namespace orvane
