/*
 * Composes the stage from one cached picture of the two devices and a few child widgets laid over
 * it. HeroStage holds the screen state; place() positions the children from the same geometry that
 * paintDevices draws with, so both must change together. LinkView is a see-through child that
 * repaints itself on a timer and takes its phase from the injected clock through LinkMotion's pure
 * functions. Changing the screen re-places the children and makes the cache stale, whereas
 * changing the link touches LinkView alone.
 */
#include "Orvane/ui-main/HeroStage.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"
#include "Orvane/ui-main/MainWindowCopy.hpp"
#include "Orvane/ui-main/OrvaneMark.hpp"
#include "Orvane/ui-main/QRCodeView.hpp"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QShowEvent>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvane {

namespace G = HeroGeometry;

// ---- LinkMotion --------------------------------------------------------------------------------

double LinkMotion::phase(double seconds, bool reduceMotion) {
    if (reduceMotion) {
        return reducedPhase;
    }
    double p = std::fmod(seconds, sweepSeconds) / sweepSeconds;
    // fmod keeps the sign of its first operand: -0.45 seconds gives -0.25 here, and adding 1 turns
    // it into 0.75, the same place in the sweep.
    if (p < 0) {
        p += 1; // a clock before the reference date
    }
    return p;
}

LinkMotion::Span LinkMotion::pulse(double phase) {
    // The pulse is 0.12 of the cable long and its start travels 0.88, so it stays within the
    // cable: 0 to 0.12 at phase 0, 0.44 to 0.56 at 0.5, 0.88 to 1 at the end.
    return {std::max(0.0, 0.88 * phase), 0.88 * phase + 0.12};
}

double LinkMotion::arcOpacity(double phase, int k) {
    // The opacity swings between 0.35 and 1, and arc k peaks when the phase is k/3, which makes
    // the brightness travel outward. At phase 0 the inner arc is at 1 and the other two are at
    // 0.35 + 0.65 × 0.25, about 0.51.
    return 0.35 + 0.65 * (0.5 + 0.5 * std::cos(2 * std::numbers::pi * (phase - k / 3.0)));
}

namespace {

// The link's drawing reaches 4 points past each end of its frame (the cable's plugs).
constexpr int linkOverhang = 4;

// `paint`, blurred by `radius`, drawn moved by `offset`. A soft blur loses nothing at a lower
// resolution, so the layer is made small enough that the blur spans about four of its pixels.
void paintBlurred(QPainter& painter, const QRectF& bounds, double radius, QPointF offset,
                  const std::function<void(QPainter&)>& paint) {
    const double ratio = Drawing::pixelRatio(painter);
    // Layer pixels per logical unit. At a pixel ratio of 1, radius 6 gives 0.67 and a blur of 4
    // layer pixels; radius 18 would give 0.22, is held at 0.25 and blurs over 4.5. The upper bound
    // keeps the layer from being finer than the device.
    const double scale = std::clamp(4.0 / (radius * ratio), 0.25, 1.0) * ratio;
    // Two radii of room on each side give the blur space to fade out before the layer's edge.
    const double spread = radius * 2;
    const QRectF area = bounds.adjusted(-spread, -spread, spread, spread);
    QImage layer(static_cast<int>(std::ceil(area.width() * scale)),
                 static_cast<int>(std::ceil(area.height() * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        // The block ends this painter before the blur works on the layer's pixels.
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        // Moves the area's corner to the layer's origin, so that `paint` can draw in the caller's
        // own coordinates.
        p.translate(-area.topLeft());
        paint(p);
    }
    Drawing::blur(layer, radius * scale);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Stretches the reduced layer back to its logical size. The offset is applied here alone, so
    // it needs no extra room in the layer.
    painter.drawImage(QRectF(area.topLeft() + offset, area.size()), layer);
    painter.restore();
}

void paintShadow(QPainter& painter, const QPainterPath& shape, const QColor& colour, double radius,
                 QPointF offset) {
    paintBlurred(painter, shape.boundingRect(), radius, offset,
                 [&](QPainter& p) { p.fillPath(shape, colour); });
}

// The soft glow on the floor under a device whose frame ends at `bottom`, centred on `centreX`.
void paintFloorGlow(QPainter& painter, double centreX, double bottom, Appearance appearance) {
    // The ellipse runs from 16 above the device's bottom edge to 10 below it, so the device,
    // painted later, covers its upper part. The gradient reaches zero alpha at 120, short of the
    // ellipse's half-width of 130, so no edge shows at the sides.
    const QRectF ellipse(centreX - 130, bottom - 26 + 10, 260, 26);
    paintBlurred(painter, ellipse, 6, QPointF(), [&](QPainter& p) {
        QRadialGradient gradient(ellipse.center(), 120);
        gradient.setColorAt(0, BrandPalette::accent.resolve(appearance, 0.35));
        QColor clear = BrandPalette::accent.resolve(appearance);
        clear.setAlpha(0);
        gradient.setColorAt(1, clear);
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawEllipse(ellipse);
    });
}

void paintMiniWindow(QPainter& painter, const QRectF& rect, Appearance appearance) {
    painter.fillPath(Drawing::roundedRect(rect, 5),
                     BrandPalette::background.resolve(appearance, 0.88));
    const struct {
        double width;
        ColorToken colour;
    } bars[] = {{70, BrandPalette::border}, {90, BrandPalette::border}, {52, BrandPalette::accent}};
    double y = rect.top() + 10;
    for (const auto& bar : bars) {
        // Keeps 10 free on both sides. In a window narrower than 20 the width becomes 0 instead of
        // negative.
        const double width = std::min(bar.width, std::max(0.0, rect.width() - 20));
        painter.fillPath(Drawing::capsule(QRectF(rect.left() + 10, y, width, 4)),
                         bar.colour.resolve(appearance));
        // A bar is 4 high with a gap of 6, so the tops lie 10, 20 and 30 below the window's top.
        y += 4 + 6;
    }
}

// The lit face of a drawn screen.
void paintDisplayScreen(QPainter& painter, const QRectF& rect, double cornerRadius,
                        bool showsWindow, Appearance appearance) {
    QLinearGradient gradient(rect.topRight(), rect.bottomLeft());
    gradient.setColorAt(0, BrandPalette::secondaryAccent.resolve(appearance));
    gradient.setColorAt(1, BrandPalette::accent.resolve(appearance, 0.85));
    painter.fillPath(Drawing::roundedRect(rect, cornerRadius), gradient);
    painter.save();
    // Puts the 9-wide mark 5 in from the top and right edges of the screen.
    painter.translate(rect.right() - 5 - 9, rect.top() + 5);
    OrvaneMark::draw(painter, 9, 0.5, false, 1.6, appearance);
    painter.restore();
    if (showsWindow) {
        paintMiniWindow(painter, rect.adjusted(22, 20, -22, -20), appearance);
    }
}

} // namespace

// ---- LinkView ----------------------------------------------------------------------------------

LinkView::LinkView(platform::DesktopLook& look, std::function<double()> secondsSinceReferenceDate,
                   QWidget* parent)
    : QWidget(parent)
    , look_(look)
    , clock_(std::move(secondsSinceReferenceDate)) {
    // The view overlaps the computer's right side, so it lets the mouse through to what lies
    // beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString());
    timer_.setInterval(33);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { update(); });
    // A change of the desktop's look can switch reduced motion on or off, so the timer is checked
    // as well as the drawing. With the timer stopped, the explicit update is what brings up the
    // new look.
    lookObserver_ = look_.addObserver([this] {
        syncTimer();
        update();
    });
}

LinkView::~LinkView() {
    // The observer captures `this`, so it has to be removed before the view is gone. The look is
    // held by reference and must outlive the view.
    look_.removeObserver(lookObserver_);
}

void LinkView::setLink(StageLink link) {
    if (link == link_) {
        return;
    }
    link_ = link;
    syncTimer();
    update();
}

double LinkView::phase() const {
    // An empty clock counts as 0 seconds, which leaves the drawing at phase 0.
    return LinkMotion::phase(clock_ ? clock_() : 0.0, look_.reduceMotion());
}

void LinkView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    syncTimer();
}

void LinkView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Stops outright instead of asking syncTimer: a minimised window sends its widgets a hide
    // event while isVisible still reports true.
    timer_.stop();
}

void LinkView::syncTimer() {
    const bool moves = isVisible() && link_ != StageLink::none && !look_.reduceMotion();
    // Calling start on a running QTimer begins its interval again, so an active one is left alone
    // and repeated syncs do not delay the next frame.
    if (moves && !timer_.isActive()) {
        timer_.start();
    } else if (!moves) {
        timer_.stop();
    }
}

void LinkView::paintEvent(QPaintEvent*) {
    if (link_ == StageLink::none) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Makes x = 0 the start of the cable and w its end, here 120 - 8 = 112. The plugs reach from
    // -4 to w + 4 and so still fit inside the widget.
    painter.translate(linkOverhang, 0);
    const auto appearance = appearanceOf(this);
    const double w = width() - 2 * linkOverhang;
    const double c = height() / 2.0;
    const double p = phase();
    auto pen = [](const QColor& colour, double width) {
        QPen result(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
        result.setMiterLimit(10);
        return result;
    };
    if (link_ == StageLink::usb) {
        // The layers go from back to front: a wide faint halo, the cable, the moving pulse, then
        // the plugs, which cover the cable's round ends and the pulse when it reaches them.
        painter.setPen(pen(BrandPalette::accent.resolve(appearance, 0.25), 10));
        painter.drawLine(QPointF(0, c), QPointF(w, c));
        painter.setPen(pen(BrandPalette::accent.resolve(appearance), 3));
        painter.drawLine(QPointF(0, c), QPointF(w, c));
        const auto span = LinkMotion::pulse(p);
        painter.setPen(pen(BrandPalette::glow.resolve(appearance), 4));
        painter.drawLine(QPointF(span.from * w, c), QPointF(std::min(span.to, 1.0) * w, c));
        painter.setPen(Qt::NoPen);
        const QColor plug = BrandPalette::border.resolve(appearance);
        painter.fillPath(Drawing::roundedRect(QRectF(-4, c - 7, 8, 14), 2), plug);
        painter.fillPath(Drawing::roundedRect(QRectF(w - 4, c - 7, 8, 14), 2), plug);
        return;
    }
    // Wi-Fi: a dot and three arcs facing the tablet; brightness runs outward once per sweep.
    painter.setPen(Qt::NoPen);
    painter.setBrush(BrandPalette::accent.resolve(appearance));
    painter.drawEllipse(QRectF(5, c - 5, 10, 10));
    painter.setBrush(Qt::NoBrush);
    const double radii[] = {22, 40, 58};
    for (int k = 0; k < 3; ++k) {
        const double r = radii[k];
        // The arcs share the dot's centre at (10, c), so they reach x = 32, 50 and 68 on the axis.
        const QRectF box(10 - r, c - r, 2 * r, 2 * r);
        QPainterPath arc;
        // Qt measures angles counterclockwise from three o'clock, so 76 degrees from -38 opens
        // evenly around the rightward axis. Without arcMoveTo, arcTo would first draw a line from
        // the path's origin to the arc.
        arc.arcMoveTo(box, -38);
        arc.arcTo(box, -38, 76);
        painter.setPen(
            pen(BrandPalette::accent.resolve(appearance, LinkMotion::arcOpacity(p, k)), 3));
        painter.drawPath(arc);
    }
}

// ---- HeroStage ---------------------------------------------------------------------------------

HeroStage::HeroStage(platform::DesktopLook& look, std::function<double()> secondsSinceReferenceDate,
                     QWidget* parent)
    : QWidget(parent)
    , mac_(new QWidget(this))
    , link_(new LinkView(look, std::move(secondsSinceReferenceDate), this))
    , qrCode_(new QRCodeView(G::qrSide, this))
    , thisMac_(new TokenLabel(QString::fromUtf8(text(MainWindowCopy::thisMac).data()),
                              BrandPalette::textSecondary, BrandPalette::captionFont.font(),
                              this)) {
    mac_->setAccessibleName(thisMac_->text());
    mac_->setAttribute(Qt::WA_TransparentForMouseEvents);
    thisMac_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    thisMac_->setWordWrap(true);
    link_->raise();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    place();
}

void HeroStage::setScreen(TabletScreen screen) {
    if (screen == screen_) {
        return;
    }
    screen_ = screen;
    place();
    update();
}

void HeroStage::setLink(StageLink link) {
    link_->setLink(link);
}

void HeroStage::setTabletCaption(QWidget* caption, int firstBaseline) {
    // Passing the current caption again just updates its baseline, and null removes it. The old
    // caption is hidden at once but destroyed later from the event loop, so a replacement may be
    // started from one of its own handlers.
    if (caption_ != nullptr && caption_ != caption) {
        caption_->hide();
        caption_->deleteLater();
    }
    caption_ = caption;
    captionBaseline_ = firstBaseline;
    if (caption_ != nullptr) {
        caption_->setParent(this);
        caption_->show();
    }
    place();
    updateGeometry();
}

double HeroStage::originX() const {
    // Rounded down so that the children's integer geometry and the painted devices start at the
    // same x: widths of 700 and 701 both give 36. In a stage narrower than the row the origin is
    // negative and both ends are cut off.
    return std::floor((width() - G::rowWidth) / 2.0);
}

QRectF HeroStage::macScreenRect() const {
    return QRectF(originX() + (G::macWidth - G::macScreenWidth) / 2.0, G::topMargin,
                  G::macScreenWidth, G::macScreenHeight);
}

QRectF HeroStage::tabletRect() const {
    // Centres the tablet on the computer's height: 12 + (183 - 156) / 2 puts its top at 25.5.
    return QRectF(originX() + G::macWidth + G::linkWidth,
                  G::topMargin + (G::macHeight - G::tabletHeight) / 2.0, G::tabletWidth,
                  G::tabletHeight);
}

QSize HeroStage::sizeHint() const {
    // The captions start at 12 + 183 + 16 = 211, and the taller of the two sets the height.
    const int captionTop = G::topMargin + G::macHeight + G::captionSpacing;
    int captionHeight = thisMac_->heightForWidth(G::macWidth);
    if (caption_ != nullptr) {
        const int h = caption_->hasHeightForWidth() ? caption_->heightForWidth(G::tabletWidth)
                                                    : caption_->sizeHint().height();
        captionHeight = std::max(captionHeight, h);
    }
    return QSize(G::rowWidth, captionTop + captionHeight);
}

void HeroStage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

void HeroStage::place() {
    const int x0 = static_cast<int>(originX());
    const int y0 = G::topMargin;
    mac_->setGeometry(x0, y0, G::macWidth, G::macHeight);
    // Begins 16 inside the computer's right edge, less the overhang, at x0 + 280. The cable itself
    // then runs from x0 + 284 to x0 + 396, which is the tablet's left edge.
    link_->setGeometry(x0 + G::macWidth - 16 - linkOverhang,
                       y0 + (G::macHeight - G::linkViewHeight) / 2,
                       G::linkViewWidth + 2 * linkOverhang, G::linkViewHeight);
    const QRectF tablet = tabletRect();
    qrCode_->setGeometry(static_cast<int>(tablet.center().x() - G::qrSide / 2.0),
                         static_cast<int>(tablet.center().y() - G::qrSide / 2.0), G::qrSide,
                         G::qrSide);
    // The code hides itself when it could not be made.
    qrCode_->setVisible(screen_ == TabletScreen::qrCode && QRCodeView::image().has_value());

    const int captionTop = y0 + G::macHeight + G::captionSpacing;
    const QFontMetricsF captionMetrics(thisMac_->font());
    const int macBaseline = static_cast<int>(std::lround(captionMetrics.ascent()));
    // The caption with the higher baseline moves down to meet the other, so at most one of shift
    // and lift is above zero. With an ascent of 12 and a caption baseline of 20, "This Mac" drops
    // by 8 and the caption stays.
    const int shift = caption_ != nullptr ? std::max(0, captionBaseline_ - macBaseline) : 0;
    thisMac_->setGeometry(x0, captionTop + shift, G::macWidth,
                          thisMac_->heightForWidth(G::macWidth));
    if (caption_ != nullptr) {
        const int h = caption_->hasHeightForWidth() ? caption_->heightForWidth(G::tabletWidth)
                                                    : caption_->sizeHint().height();
        const int lift = std::max(0, macBaseline - captionBaseline_);
        caption_->setGeometry(x0 + G::macWidth + G::linkWidth, captionTop + lift, G::tabletWidth,
                              h);
    }
}

void HeroStage::paintEvent(QPaintEvent* event) {
    // The devices with their shadows and glows are blurred drawings: they are drawn once per
    // size, screen and look, and the link's frames only redraw their own strip over the picture.
    const auto appearance = appearanceOf(this);
    QPainter painter(this);
    const double ratio = devicePixelRatioF();
    const CacheKey key{size(), screen_, appearance, ratio};
    // The key must hold whatever paintDevices depends on; a new input left out of it would leave
    // an old picture on screen.
    if (!(key == cacheKey_) || cache_.isNull()) {
        cache_ = QImage((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        // With the ratio set on the image, paintDevices can draw in logical units at full device
        // resolution.
        cache_.setDevicePixelRatio(ratio);
        cache_.fill(Qt::transparent);
        QPainter p(&cache_);
        paintDevices(p, appearance);
        cacheKey_ = key;
    }
    painter.setClipRegion(event->region());
    painter.drawImage(QPointF(0, 0), cache_);
}

void HeroStage::paintDevices(QPainter& painter, Appearance appearance) {
    painter.setRenderHint(QPainter::Antialiasing);
    const double x0 = originX();
    const double y0 = G::topMargin;

    // The computer: its floor glow, its shadow, the screen and the base.
    const QRectF screen = macScreenRect();
    const QRectF base(x0, y0 + G::macScreenHeight, G::macWidth, G::macBaseHeight);
    QPainterPath baseShape;
    baseShape.moveTo(base.topLeft());
    baseShape.lineTo(base.topRight());
    baseShape.lineTo(base.right(), base.bottom() - 5);
    baseShape.quadTo(base.bottomRight(), QPointF(base.right() - 5, base.bottom()));
    baseShape.lineTo(base.left() + 5, base.bottom());
    baseShape.quadTo(base.bottomLeft(), QPointF(base.left(), base.bottom() - 5));
    baseShape.closeSubpath();
    // Uniting screen and base gives one silhouette, so the shadow does not darken where two
    // separate ones would overlap.
    QPainterPath macShape = Drawing::roundedRect(screen, 10).united(baseShape);
    paintFloorGlow(painter, x0 + G::macWidth / 2.0, y0 + G::macHeight, appearance);
    paintShadow(painter, macShape, BrandPalette::accent.resolve(appearance, 0.18), 18,
                QPointF(0, 8));
    // The bodies are painted over glow and shadow, which therefore show just around the outline.
    // The tablet follows the same order.
    painter.fillPath(Drawing::roundedRect(screen, 10),
                     BrandPalette::background.resolve(appearance));
    Drawing::strokeInside(painter, screen, 10, BrandPalette::border.resolve(appearance));
    // The inset of 6 leaves a frame around the lit face. The small window appears here only while
    // the tablet is streaming.
    paintDisplayScreen(painter, screen.adjusted(6, 6, -6, -6), 5,
                       screen_ == TabletScreen::streaming, appearance);
    QLinearGradient baseGradient(base.topLeft(), base.bottomLeft());
    baseGradient.setColorAt(0, BrandPalette::textSecondary.resolve(appearance, 0.55));
    baseGradient.setColorAt(1, BrandPalette::border.resolve(appearance));
    painter.fillPath(baseShape, baseGradient);

    // The tablet.
    const QRectF tablet = tabletRect();
    const ColorToken shadowToken =
        screen_ == TabletScreen::streaming ? BrandPalette::accent : BrandPalette::secondaryAccent;
    paintFloorGlow(painter, tablet.center().x(), tablet.bottom(), appearance);
    paintShadow(painter, Drawing::roundedRect(tablet, 14), shadowToken.resolve(appearance, 0.22),
                18, QPointF(0, 8));
    painter.fillPath(Drawing::roundedRect(tablet, 14),
                     BrandPalette::background.resolve(appearance));
    Drawing::strokeInside(painter, tablet, 14, BrandPalette::border.resolve(appearance));
    const QRectF face = tablet.adjusted(8, 8, -8, -8);
    switch (screen_) {
    case TabletScreen::qrCode:
        break; // the code view is a child
    case TabletScreen::idle: {
        painter.fillPath(Drawing::roundedRect(face, 8), BrandPalette::surface.resolve(appearance));
        // Half the mark's size of 52, so that the mark is centred on the face.
        const QPointF markOrigin = face.center() - QPointF(26, 26);
        Drawing::paintWithOpacity(painter,
                                  QRectF(markOrigin, QSizeF(52, 52)).adjusted(-16, -16, 16, 16),
                                  0.55, [&](QPainter& p) {
                                      p.translate(markOrigin);
                                      OrvaneMark::draw(p, 52, 0.5, true, 1, appearance);
                                  });
        break;
    }
    case TabletScreen::streaming:
        paintDisplayScreen(painter, face, 8, true, appearance);
        break;
    }
}

} // namespace orvane
