#include "Orvane/ui-main/PairedTabletsSection.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/GlassButton.hpp"
#include "Orvane/ui-kit/GlassPanel.hpp"
#include "Orvane/ui-kit/NameLabel.hpp"
#include "Orvane/ui-kit/SymbolTile.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"
#include "Orvane/ui-main/MainWindowCopy.hpp"
#include "Orvane/ui-main/MainWindowSheets.hpp"

#include <QApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <algorithm>

namespace orvane {
namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A hairline between two rows.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent)
        : QWidget(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), BrandPalette::border.resolve(appearanceOf(this)));
    }
};

QWidget* makeRow(const TrustedDevice& device, QWidget* parent,
                 const std::function<void()>& onRemove) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    layout->addWidget(new SymbolTile("ipad.landscape", row), 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* nameLabel =
        new NameLabel(device.name, BrandPalette::textPrimary, BrandPalette::labelFont.font(), row);
    nameLabel->setObjectName(QStringLiteral("name"));
    // A long name is cut inside the row rather than widening the sheet.
    texts->addWidget(nameLabel);
    auto* dateLabel =
        new TokenLabel(pairedDateText(device.pairedAt, QLocale()), BrandPalette::textSecondary,
                       BrandPalette::captionFont.font(), row);
    dateLabel->setObjectName(QStringLiteral("pairedAt"));
    texts->addWidget(dateLabel);
    layout->addLayout(texts, 1);

    auto* remove = new GlassButton(qs(text(MainWindowCopy::remove)), BrandPalette::danger, row);
    remove->setAccessibleName(qs(text(MainWindowCopy::remove)) + QLatin1Char(' ') +
                              nameInSentence(device.name));
    QObject::connect(remove, &GlassButton::clicked, row, onRemove);
    layout->addWidget(remove, 0, Qt::AlignVCenter);
    return row;
}

// The window manager draws a dialog's title beside its icon and buttons, often in bold; the
// toolkit sizes a message box for the title in its own face plus 50 pixels, which left openbox
// room for "Remo… blet?" only. A fixed row under the box's grid holds it wide enough.
void keepTitleWhole(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) {
        return;
    }
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const int width = QFontMetrics(font).horizontalAdvance(box.windowTitle()) +
                      PairedTabletsSection::titleBarAllowance;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, std::max(1, grid->columnCount()));
}

} // namespace

QString pairedDateText(ReferenceDate pairedAt, const QLocale& locale) {
    const auto since = ReferenceDateClock::toSystem(pairedAt).time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
    // The abbreviated date: the locale's long form with the month's short name and without the
    // weekday ("Dec 16, 2026", "16. Dez. 2026").
    QString format = locale.dateFormat(QLocale::LongFormat);
    format.remove(QRegularExpression(QStringLiteral("dddd[,.]?\\s*")));
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // The shortened time: hours and minutes.
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    timeFormat.remove(QRegularExpression(QStringLiteral("[:.]ss")));
    return QStringLiteral("Paired ") + locale.toString(moment.date(), format.trimmed()) +
           QStringLiteral(" ") + locale.toString(moment.time(), timeFormat);
}

PairedTabletsSection::PairedTabletsSection(TrustedDeviceStore& store, SaveTrustedDevices save,
                                           bool clientConnected, QWidget* parent)
    : QWidget(parent)
    , store_(store)
    , save_(std::move(save))
    , clientConnected_(clientConnected)
    , layout_(new QVBoxLayout(this))
    , emptyCaption_(new TokenLabel(qs(text(MainWindowCopy::pairedEmpty)),
                                   BrandPalette::textSecondary, BrandPalette::captionFont.font(),
                                   this))
    , scroll_(new QScrollArea(this))
    , panel_(new GlassPanel(nullptr))
    , failureCaption_(new TokenLabel(qs(saveFailedCaption), BrandPalette::danger,
                                     BrandPalette::captionFont.font(), this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(12);
    emptyCaption_->setWordWrap(true);
    layout_->addWidget(emptyCaption_);

    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll_->setWidget(panel_);
    panel_->setAutoFillBackground(false); // the scroll area turns it on; the panel is translucent
    layout_->addWidget(scroll_);

    failureCaption_->setWordWrap(true);
    failureCaption_->setObjectName(QStringLiteral("saveFailed"));
    failureCaption_->hide();
    layout_->addWidget(failureCaption_);
    rebuildRows();
}

void PairedTabletsSection::setClientConnected(bool connected) {
    if (connected == clientConnected_) {
        return;
    }
    clientConnected_ = connected;
    reload();
}

void PairedTabletsSection::reload() {
    auto devices = store_.allDevices();
    sortTrustedDevicesByPairedAt(devices);
    if (devices == devices_) {
        return;
    }
    devices_ = std::move(devices);
    rebuildRows();
}

void PairedTabletsSection::requestRemoval(const TrustedDevice& device) {
    if (confirmation_) {
        return;
    }
    pendingRemoval_ = device;
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::NoIcon);
    box->setWindowTitle(qs(text(MainWindowCopy::pairedRemoveConfirmTitle)));
    box->setText(qs(text(MainWindowCopy::pairedRemoveConfirmTitle)));
    box->setInformativeText(qs(text(MainWindowCopy::pairedRemoveConfirmMessage)));
    auto* remove = box->addButton(qs(text(MainWindowCopy::remove)), QMessageBox::DestructiveRole);
    auto* cancel = box->addButton(qs(text(MainWindowCopy::cancel)), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QPointer<PairedTabletsSection> self(this);
    QObject::connect(box, &QMessageBox::finished, this, [self, box, remove] {
        if (self) {
            self->answerConfirmation(box->clickedButton() == remove);
        }
    });
    keepTitleWhole(*box);
    confirmation_ = box;
    box->adjustSize();
    placeOverParent(*box);
    box->open();
}

void PairedTabletsSection::answerConfirmation(bool confirmed) {
    auto device = std::move(pendingRemoval_);
    pendingRemoval_.reset();
    confirmation_ = nullptr;
    if (confirmed && device) {
        remove(*device);
    }
}

void PairedTabletsSection::remove(const TrustedDevice& device) {
    // The connection of a tablet being removed is left alone: it ends when the tablet goes, and
    // the next one asks for approval.
    static_cast<void>(store_.forget(device.id));
    auto remaining = store_.allDevices();
    sortTrustedDevicesByPairedAt(remaining);
    const bool saved = !save_ || save_(remaining);
    // The caption stays until a later save succeeds: until then the file still lists a tablet
    // the user removed.
    saveFailed_ = !saved;
    failureCaption_->setVisible(saveFailed_);
    devices_ = std::move(remaining);
    rebuildRows();
    if (onRemoved) {
        onRemoved();
    }
}

bool PairedTabletsSection::scrolls() const {
    return !devices_.empty() && panel_->sizeHint().height() > maxListHeight;
}

void PairedTabletsSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reload();
}

void PairedTabletsSection::rebuildRows() {
    if (auto* old = panel_->content()) {
        old->hide(); // deleted later by the panel
    }
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    QPointer<PairedTabletsSection> self(this);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (i > 0) {
            stack->addWidget(new Divider(content));
        }
        const TrustedDevice device = devices_[i];
        stack->addWidget(makeRow(device, content, [self, device] {
            if (self) {
                self->requestRemoval(device);
            }
        }));
    }
    panel_->setContent(content);
    emptyCaption_->setVisible(devices_.empty());
    scroll_->setVisible(!devices_.empty());
    // Rows put into a panel already on screen would only be shown on a later turn of the event
    // loop, and until then the panel measures them as nothing: the list's area would shrink to no
    // height and keep it.
    content->show();
    const int height = panel_->sizeHint().height();
    scroll_->setFixedHeight(std::min(height, maxListHeight));
    updateGeometry();
}

} // namespace orvane
