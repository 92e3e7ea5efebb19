/*
 * Encodes the tablet app's link as a QR code and paints it on a rounded light panel. The code is
 * rendered once into a shared black and white image, which the constructor, the size hint and
 * painting all consult. Painting rescales a copy to the screen's real pixels and recolours it. If
 * rendering fails, the view hides itself and takes no space.
 */
#include "Orvane/ui-main/QRCodeView.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"
#include "Orvane/ui-main/TabletAppCopy.hpp"
#include "Platform/system/Log.hpp"

#include <QPainter>
#include <cmath>
#include <memory>
#include <qrencode.h>

namespace orvane {
namespace {

const platform::Logger log{"QRCode"};

constexpr int margin = 3;
constexpr int scale = 8;

// The code is allocated by the C library and has to go back through its own free function, on the
// early returns as well.
struct QRcodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

} // namespace

std::optional<QImage> QRCodeView::render(TabletAppLink::Campaign campaign) {
    // The length is passed explicitly, so the encoder does not look for a terminator. Version 0
    // lets it pick the smallest symbol that fits at the lowest error correction level.
    const std::string& link = TabletAppLink::url(campaign);
    // The link's UTF-8 bytes as one 8-bit segment.
    std::unique_ptr<QRcode, QRcodeDeleter> code(
        QRcode_encodeData(static_cast<int>(link.size()),
                          reinterpret_cast<const unsigned char*>(link.data()), 0, QR_ECLEVEL_L));
    if (!code || code->width <= 0) {
        log.error("qr generator produced no image for %{public}s", link);
        return std::nullopt;
    }
    const int modules = code->width;
    // The margin is counted in modules and added on both sides: a code 25 modules wide gives (25 +
    // 6) * 8 = 248 pixels.
    const int side = (modules + 2 * margin) * scale;
    QImage image(side, side, QImage::Format_RGB32);
    if (image.isNull()) {
        log.error("could not render the qr code for %{public}s", link);
        return std::nullopt;
    }
    image.fill(Qt::white);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Bit 0 of each byte: the module is dark.
            if (code->data[y * modules + x] & 1) {
                const QRect block((x + margin) * scale, (y + margin) * scale, scale, scale);
                for (int row = block.top(); row <= block.bottom(); ++row) {
                    auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
                    // QRect's right edge is inclusive, hence the + 1: module 0 covers pixels 24 to
                    // 31 and the fill ends before 32. The QRgb writes rely on the image's 32-bit
                    // format.
                    std::fill(line + block.left(), line + block.right() + 1, qRgb(0, 0, 0));
                }
            }
        }
    }
    return image;
}

const std::optional<QImage>& QRCodeView::image() {
    // Rendered on the first call and kept for the life of the process. A failure is kept too, so
    // it is logged once and not retried.
    static const std::optional<QImage> code = render(TabletAppLink::Campaign::qrScan);
    return code;
}

QRCodeView::QRCodeView(double side, QWidget* parent)
    : QWidget(parent)
    , side_(side) {
    const int pixels = static_cast<int>(std::lround(side_));
    if (image()) {
        setFixedSize(pixels, pixels);
    } else {
        setFixedSize(0, 0);
        hide();
    }
    setAccessibleName(QString::fromUtf8(text(TabletAppCopy::qrAccessibilityLabel).data()));
    setAccessibleDescription(QString());
}

QSize QRCodeView::sizeHint() const {
    if (!image()) {
        return QSize(0, 0);
    }
    const int pixels = static_cast<int>(std::lround(side_));
    return QSize(pixels, pixels);
}

void QRCodeView::paintEvent(QPaintEvent*) {
    const auto& code = image();
    if (!code) {
        return;
    }
    QPainter painter(this);
    // Always the dark scheme: dark modules on the light panel, whatever the desktop shows.
    const auto appearance = Appearance::dark;
    const QRectF box(QPointF((width() - side_) / 2, (height() - side_) / 2), QSizeF(side_, side_));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(Drawing::roundedRect(box, 8), BrandPalette::textPrimary.resolve(appearance));

    // The code's dark modules become the fill's coverage: white areas clear, modules opaque.
    const double ratio = Drawing::pixelRatio(painter);
    // Scaled to device pixels, so a side of 120 at ratio 2 becomes 240 and each image pixel lands
    // on one screen pixel.
    const QSize pixels(static_cast<int>(std::lround(side_ * ratio)),
                       static_cast<int>(std::lround(side_ * ratio)));
    QImage modules = code->scaled(pixels, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                         .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QRgb fill = BrandPalette::background.resolve(appearance).rgb();
    for (int y = 0; y < modules.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(modules.scanLine(y));
        for (int x = 0; x < modules.width(); ++x) {
            // Zero is fully transparent in the premultiplied format, so the panel shows through
            // the light modules.
            line[x] = qGray(line[x]) < 128 ? fill : 0;
        }
    }
    // Without the ratio the image would be drawn at its pixel size, twice the box at ratio 2.
    modules.setDevicePixelRatio(ratio);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(box.topLeft(), modules);
}

} // namespace orvane
