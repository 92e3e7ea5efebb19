#pragma once

// The brand mark: a fan of six curved strokes rising from a common root near the lower left of a
// square, from nearly upright to a shallow rise, drawn with vector strokes at any size. The view
// draws it in the largest square that fits, at its top left; the animated mark swings the fan;
// the tray shows it as a template image.

#include "Orvane/ui-kit/BrandPalette.hpp"

#include <QIcon>
#include <QImage>
#include <QPointF>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <vector>

class QPainter;

namespace orvane {

class OrvaneMark : public QWidget {
public:
    // One stroke of the fan, in the square's coordinates (y grows downward).
    struct Stroke {
        double angle = 0; // degrees from the positive x axis; negative points up
        double length = 0;
        QPointF root;
        QPointF end;
        QPointF control;
        double width = 0;
    };

    explicit OrvaneMark(QWidget* parent = nullptr);

    // 0 to 1, 0.5 neutral: larger values raise the upper strokes.
    void setFlap(double flap);
    double flap() const { return flap_; }
    // A translucent accent halo, 2.6 times as wide, under each stroke.
    void setGlow(bool glow);
    // Multiplies every stroke width.
    void setWeight(double weight);

    // The six strokes for a square of side `side`, in drawing order; none when side <= 0.
    static std::vector<Stroke> strokes(double side, double flap, double weight);

    // Draws into the square of `side` at the painter's origin; nothing when side <= 0.
    static void draw(QPainter& painter, double side, double flap, bool glow, double weight,
                     Appearance appearance);

    // The tray's image of the mark for a side of `side` points: the mark at flap 0.55, weight
    // 1.2, in black with its alpha (a template: the place that shows it tints it), rendered at
    // twice the resolution. Never fails: an empty image of that size at worst.
    static QImage menuBarTemplateImage(double side);
    // The template tinted for the tray, at the sizes trays ask for (16 to 64 pixels) and at the
    // menu bar's own 18 points.
    static QIcon trayIcon(const QColor& tint);
    // The application's icon: the mark with its glow on a rounded dark tile, `pixels` square.
    static QImage applicationIconImage(int pixels);
    // That icon at the sizes window frames, task bars and switchers ask for.
    static QIcon applicationIcon();

    static constexpr double menuBarSide = 18;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double flap_ = 0.5;
    bool glow_ = false;
    double weight_ = 1.0;
};

// The mark with its glow whose fan swings once every 5.2 seconds, drawn in a square of
// `markSize`. The 33 ms timer runs only while the view is visible; the time comes from an
// injected clock (seconds since the reference date).
class OrvanebeatMark : public QWidget {
public:
    OrvanebeatMark(double markSize, std::function<double()> secondsSinceReferenceDate,
                   QWidget* parent = nullptr);

    static double flapAt(double seconds);

    double flap() const;
    bool animating() const { return timer_.isActive(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    double markSize_;
    std::function<double()> clock_;
    QTimer timer_;
};

} // namespace orvane
