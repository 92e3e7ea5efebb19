#pragma once

#include "Orvane/ui-main/TabletAppLink.hpp"

#include <QImage>
#include <QWidget>
#include <optional>

namespace orvane {

// The QR code of the tablet app's store page, for a tablet's camera: the code's dark modules in
// the dark background colour on a light rounded square (radius 8), `side` × `side`, always in
// the dark scheme's colours. The code is rendered once per process and only scaled, without
// smoothing, when drawn. When it could not be rendered the view is hidden and takes no space.
// Logs under "QRCode".
class QRCodeView : public QWidget {
public:
    explicit QRCodeView(double side, QWidget* parent = nullptr);

    // The code of the link for `campaign`: one pixel per module with a white margin of three
    // modules, scaled by 8 (each module an 8 × 8 block); error correction L. None when the
    // generator gave no code, logged.
    static std::optional<QImage> render(TabletAppLink::Campaign campaign);
    // The code of the qrScan link, made on first use and kept; a failed render is not retried.
    static const std::optional<QImage>& image();

    double side() const { return side_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double side_;
};

} // namespace orvane
