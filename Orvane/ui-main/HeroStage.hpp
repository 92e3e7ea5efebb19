#pragma once

// The illustration at the top of the main window: a drawn computer on the left, a drawn tablet
// on the right and the link between them (a cable for USB, radio arcs for Wi-Fi, nothing
// without a tablet). The tablet shows the tablet app's QR code, a dimmed brand mark or a lit
// screen with a small window, which the computer then shows too. Under the devices stand "This
// Mac" and the caller's caption. Drawn from shapes only.
//
// The link moves with a sweep of 1.8 seconds, on a 33 ms timer that runs only while the stage is
// on screen, a link is drawn and the desktop does not ask for reduced motion; the time comes
// from an injected clock. Main thread only.

#include "Platform/shell/DesktopLook.hpp"

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>

class QPainter;

namespace orvane {

class QRCodeView;
class TokenLabel;

enum class TabletScreen { qrCode, idle, streaming };
enum class StageLink { none, usb, wifi };

namespace HeroGeometry {
inline constexpr int macWidth = 300;
inline constexpr int linkWidth = 96; // the link's 112 points, 16 of them over the computer
inline constexpr int tabletWidth = 232;
inline constexpr int rowWidth = macWidth + linkWidth + tabletWidth; // 628
inline constexpr int macScreenWidth = 268;
inline constexpr int macScreenHeight = 174;
inline constexpr int macBaseHeight = 9;
inline constexpr int macHeight = macScreenHeight + macBaseHeight;
inline constexpr int tabletHeight = 156;
inline constexpr int linkViewWidth = 112;
inline constexpr int linkViewHeight = 80;
inline constexpr int qrSide = 104;
inline constexpr int captionSpacing = 16;
// Room above the devices for the computer's shadow.
inline constexpr int topMargin = 12;
} // namespace HeroGeometry

// The link's animation, as numbers.
namespace LinkMotion {
inline constexpr double sweepSeconds = 1.8;
inline constexpr double reducedPhase = 0.6;

// The phase of the sweep at `seconds` since the reference date: 0 to 1.
double phase(double seconds, bool reduceMotion);
// The cable's bright pulse, as fractions of its length.
struct Span {
    double from;
    double to;
};
Span pulse(double phase);
// The opacity of Wi-Fi arc `k` (0 inside, 2 outside) at `phase`.
double arcOpacity(double phase, int k);
} // namespace LinkMotion

class LinkView : public QWidget {
public:
    LinkView(platform::DesktopLook& look, std::function<double()> secondsSinceReferenceDate,
             QWidget* parent = nullptr);
    ~LinkView() override;

    void setLink(StageLink link);
    StageLink link() const { return link_; }
    bool animating() const { return timer_.isActive(); }
    // The phase the next drawing uses.
    double phase() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void syncTimer();

    platform::DesktopLook& look_;
    std::function<double()> clock_;
    platform::DesktopLook::ObserverID lookObserver_ = 0;
    StageLink link_ = StageLink::none;
    QTimer timer_;
};

class HeroStage : public QWidget {
public:
    HeroStage(platform::DesktopLook& look, std::function<double()> secondsSinceReferenceDate,
              QWidget* parent = nullptr);

    void setScreen(TabletScreen screen);
    void setLink(StageLink link);
    // The caption under the tablet (owned by the stage from now on; the previous one is
    // deleted). `firstBaseline` is where its first line's baseline lies below its top, so that
    // "This Mac" stands on the same line.
    void setTabletCaption(QWidget* caption, int firstBaseline);

    TabletScreen screen() const { return screen_; }
    LinkView* linkView() const { return link_; }
    QRCodeView* qrCode() const { return qrCode_; }
    QWidget* tabletCaption() const { return caption_; }
    // Where the devices are drawn, in the stage's coordinates.
    QRectF macScreenRect() const;
    QRectF tabletRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct CacheKey {
        QSize size;
        TabletScreen screen = TabletScreen::qrCode;
        platform::Appearance appearance = platform::Appearance::dark;
        double ratio = 0;
        bool operator==(const CacheKey&) const = default;
    };

    void place();
    double originX() const;
    void paintDevices(QPainter& painter, platform::Appearance appearance);

    TabletScreen screen_ = TabletScreen::qrCode;
    // Stands where the computer is drawn: one accessibility element, "This Mac".
    QWidget* mac_;
    LinkView* link_;
    QRCodeView* qrCode_;
    TokenLabel* thisMac_;
    QWidget* caption_ = nullptr;
    int captionBaseline_ = 0;
    QImage cache_;
    CacheKey cacheKey_;
};

} // namespace orvane
