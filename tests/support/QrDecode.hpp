#pragma once

// Reads a drawn QR code back with zbar, as a camera would see it on a screen.

#include <QImage>
#include <QPainter>
#include <string>
#include <vector>
#include <zbar.h>

namespace orvane::testsupport {

// The text of the QR code in `picture`, empty when none is found.
inline std::string decodeQr(const QImage& picture) {
    // On a white field, as a camera would see it on a screen.
    QImage field(picture.width() + 40, picture.height() + 40, QImage::Format_RGB32);
    field.fill(Qt::white);
    {
        QPainter painter(&field);
        painter.drawImage(20, 20, picture);
    }
    const QImage grey = field.convertToFormat(QImage::Format_Grayscale8);
    std::vector<unsigned char> bytes;
    for (int y = 0; y < grey.height(); ++y) {
        const auto* line = grey.constScanLine(y);
        bytes.insert(bytes.end(), line, line + grey.width());
    }
    zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_t* image = zbar::zbar_image_create();
    zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image, static_cast<unsigned>(grey.width()),
                              static_cast<unsigned>(grey.height()));
    zbar::zbar_image_set_data(image, bytes.data(), bytes.size(), nullptr);
    std::string text;
    if (zbar::zbar_scan_image(scanner, image) > 0) {
        const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image);
        text.assign(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
    }
    zbar::zbar_image_destroy(image);
    zbar::zbar_image_scanner_destroy(scanner);
    return text;
}

} // namespace orvane::testsupport
