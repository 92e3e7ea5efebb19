/*
 * Draws a fan of six curved strokes and reuses that one drawing for widgets, a menu bar template,
 * tray icons and the application icon. The geometry is computed as fractions of a side length,
 * then stroked with a gradient and, if asked, a halo. Template images keep only the shape's alpha,
 * which tray icons then fill with a tint. The animated widget feeds the same drawing a flap value
 * taken from a clock, with a timer that runs only between its show and hide events.
 */
#include "Orvane/ui-main/OrvaneMark.hpp"

#include "Platform/shell/Symbols.hpp"
#include "Platform/system/Log.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvane {
namespace {

const platform::Logger log{"Brand"};

constexpr double degrees = std::numbers::pi / 180;

QImage renderTemplate(double side) {
    constexpr double scale = 2;
    // Two pixels per unit of side: a side of 18 gives 36 pixels. A side that rounds to no pixels,
    // such as 0.2, returns a null image, which the caller takes as the signal to fall back.
    const int pixels = static_cast<int>(std::lround(side * scale));
    if (pixels <= 0) {
        return {};
    }
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(scale, scale);
        OrvaneMark::draw(painter, side, 0.55, false, 1.2, Appearance::dark);
        // A template keeps only the drawing's coverage.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // SourceIn multiplies the black by the alpha already there, so the gradient's colours
        // vanish and the antialiased edges stay.
        painter.fillRect(QRectF(0, 0, side, side), Qt::black);
    }
    // Set only after painting. A painter opened on an image that already had this ratio would
    // scale by 2 itself, on top of the explicit scale above.
    image.setDevicePixelRatio(scale);
    return image;
}

QImage tinted(const QImage& templateImage, const QColor& tint) {
    // Painting on this copy leaves the caller's template untouched, even if the format already
    // matched, because QImage detaches on write.
    QImage image = templateImage.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), image.size()), tint);
    return image;
}

} // namespace

OrvaneMark::OrvaneMark(QWidget* parent)
    : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void OrvaneMark::setFlap(double flap) {
    flap_ = flap;
    update();
}

void OrvaneMark::setGlow(bool glow) {
    glow_ = glow;
    update();
}

void OrvaneMark::setWeight(double weight) {
    weight_ = weight;
    update();
}

// Computes the fan from the near-upright first stroke (t = 0) to the low last one (t = 1). All
// share one root near the lower left, and y grows downwards, so negative angles point up. With
// side 100 the root is (20, 86), and at flap 0.5 the first stroke is about 82 long and ends near
// (37, 6).
std::vector<OrvaneMark::Stroke> OrvaneMark::strokes(double side, double flap, double weight) {
    std::vector<Stroke> result;
    // Written as a negated test so that NaN is refused along with zero and negative sides; draw
    // then paints nothing.
    if (!(side > 0)) {
        return result;
    }
    const QPointF root(0.2 * side, 0.86 * side);
    for (int i = 0; i < 6; ++i) {
        const double t = i / 5.0;
        Stroke stroke;
        // The flap's effect fades with t: between flap 0 and 1 the first stroke swings from -68 to
        // -88 degrees, while the last stays at -16.
        stroke.angle = -78 + 62 * t - 20 * (1 - t) * (flap - 0.5);
        stroke.length = side * (0.5 + 0.36 * std::sin(std::numbers::pi * (0.35 + 0.65 * t)));
        const double c = std::cos(stroke.angle * degrees);
        const double s = std::sin(stroke.angle * degrees);
        stroke.root = root;
        stroke.end = root + stroke.length * QPointF(c, s);
        // The stroke bows to the upper left of its chord.
        stroke.control =
            root + 0.55 * stroke.length * QPointF(c, s) + 0.18 * stroke.length * QPointF(s, -c);
        // Strokes thin out along the fan, from 5.5% of the side to 3.7% at weight 1.
        stroke.width = side * weight * (0.055 - 0.018 * t);
        result.push_back(stroke);
    }
    return result;
}

// Paints at the painter's current origin and restores its state afterwards, so callers position
// the mark by translating first.
void OrvaneMark::draw(QPainter& painter, double side, double flap, bool glow, double weight,
                      Appearance appearance) {
    const auto fan = strokes(side, flap, weight);
    if (fan.empty()) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor halo = BrandPalette::accent.resolve(appearance, 0.25);
    const QColor start = BrandPalette::accent.resolve(appearance);
    const QColor end = BrandPalette::glow.resolve(appearance);
    for (const auto& stroke : fan) {
        QPainterPath path(stroke.root);
        path.quadTo(stroke.control, stroke.end);
        auto pen = [](const QBrush& brush, double width) {
            QPen p(brush, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            p.setMiterLimit(10);
            return p;
        };
        // The halo lies under its own stroke but over the strokes painted before it.
        if (glow) {
            painter.strokePath(path, pen(halo, 2.6 * stroke.width));
        }
        QLinearGradient gradient(stroke.root, stroke.end);
        gradient.setColorAt(0, start);
        gradient.setColorAt(1, end);
        painter.strokePath(path, pen(gradient, stroke.width));
    }
    painter.restore();
}

// Tries the drawn mark, then a system symbol, then a transparent image of the expected size, so a
// failed render still leaves the space it would have taken. The max keeps a negative side from
// becoming a negative image size.
QImage OrvaneMark::menuBarTemplateImage(double side) {
    QImage image = renderTemplate(side);
    if (image.isNull()) {
        log.error("orvane glyph render returned nil; falling back to the system display symbol");
        image = platform::symbolImage("display", side, Qt::black, 2.0);
        if (image.isNull()) {
            const int pixels = std::max(0, static_cast<int>(std::lround(side * 2)));
            image = QImage(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            image.setDevicePixelRatio(2.0);
        }
    }
    return image;
}

QIcon OrvaneMark::trayIcon(const QColor& tint) {
    QIcon icon;
    for (const int pixels : {16, 20, 22, 24, 32, 48, 64}) {
        // Each size drawn for its own pixels, so small icons stay crisp.
        QImage image = menuBarTemplateImage(pixels / 2.0);
        // Halving the size above and rendering at 2 gives exactly the wanted pixels: 16 becomes
        // side 8, then 16 pixels. Resetting the ratio makes the icon treat it as an ordinary
        // 16-pixel image rather than a doubled 8-pixel one.
        image.setDevicePixelRatio(1.0);
        icon.addPixmap(QPixmap::fromImage(tinted(image, tint)));
    }
    QImage own = menuBarTemplateImage(menuBarSide);
    icon.addPixmap(QPixmap::fromImage(tinted(own, tint)));
    return icon;
}

QImage OrvaneMark::applicationIconImage(int pixels) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    const double corner = pixels * 0.22;
    tile.addRoundedRect(QRectF(0, 0, pixels, pixels), corner, corner);
    painter.fillPath(tile, BrandPalette::background.resolve(Appearance::dark));
    // A 16% margin on each side: at 100 pixels the mark starts at (16, 16) and is 68 wide.
    const double inset = pixels * 0.16;
    painter.translate(inset, inset);
    draw(painter, pixels - 2 * inset, 0.55, true, 1.0, Appearance::dark);
    return image;
}

QIcon OrvaneMark::applicationIcon() {
    QIcon icon;
    for (const int pixels : {16, 22, 24, 32, 48, 64, 128, 256}) {
        icon.addPixmap(QPixmap::fromImage(applicationIconImage(pixels)));
    }
    return icon;
}

void OrvaneMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The shorter dimension sets the side, so the mark fits a non-square widget, placed at its top
    // left.
    draw(painter, std::min(width(), height()), flap_, glow_, weight_, appearanceOf(this));
}

OrvanebeatMark::OrvanebeatMark(double markSize, std::function<double()> secondsSinceReferenceDate,
                               QWidget* parent)
    : QWidget(parent)
    , markSize_(markSize)
    , clock_(std::move(secondsSinceReferenceDate)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Rounded up so that a fractional size isn't cut off: 20.5 gets a 21-pixel widget, and
    // painting shifts the mark by 0.25 to centre it.
    const int side = static_cast<int>(std::ceil(markSize_));
    setFixedSize(side, side);
    // About 30 repaints a second. The timer only asks for a repaint; the pose comes from the
    // clock, so late or dropped ticks don't slow the motion.
    timer_.setInterval(33);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { update(); });
}

double OrvanebeatMark::flapAt(double seconds) {
    // Swings between 0 and 1 every 5.2 seconds: 0.5 at 0, 1 at 1.3 and 0 at 3.9.
    return 0.5 + 0.5 * std::sin(2 * std::numbers::pi * seconds / 5.2);
}

double OrvanebeatMark::flap() const {
    // Without a clock the time is always 0, which holds the mark still at 0.5.
    return flapAt(clock_ ? clock_() : 0.0);
}

QSize OrvanebeatMark::sizeHint() const {
    const int side = static_cast<int>(std::ceil(markSize_));
    return QSize(side, side);
}

void OrvanebeatMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const double offset = (std::min(width(), height()) - markSize_) / 2;
    painter.translate(std::max(0.0, (width() - markSize_) / 2), std::max(0.0, offset));
    OrvaneMark::draw(painter, markSize_, flap(), true, 1.0, appearanceOf(this));
}

void OrvanebeatMark::showEvent(QShowEvent*) {
    // Since the pose follows the clock, a mark shown again continues from the current time, not
    // from where it was hidden.
    timer_.start();
}

void OrvanebeatMark::hideEvent(QHideEvent*) {
    timer_.stop();
}

} // namespace orvane
