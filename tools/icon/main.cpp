// Draws the application's icon for the desktop's icon theme: the brand mark with its glow on a
// rounded dark tile, as PNG files of the sizes given; and the mark alone as the tray's symbolic
// icon, one filled shape in the colour the desktop recolours (a desktop tints a symbolic icon's
// fills to suit its panel).
//
//   orvane_icon <output folder> <size>...   writes <folder>/<size>x<size>/orvane.png and
//                                           <folder>/scalable/apps/orvane-symbolic.svg

#include "Orvane/ui-main/OrvaneMark.hpp"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <cstdio>
#include <cstdlib>

namespace {

// The mark's strokes as one outline in a 16 × 16 square, as SVG path data.
QString symbolicPathData() {
    constexpr double side = 16;
    QPainterPath outline;
    for (const auto& stroke : orvane::OrvaneMark::strokes(side, 0.55, 1.2)) {
        QPainterPath line(stroke.root);
        line.quadTo(stroke.control, stroke.end);
        QPainterPathStroker stroker;
        stroker.setWidth(stroke.width);
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        outline = outline.united(stroker.createStroke(line));
    }
    QString data;
    const auto number = [](double value) { return QString::number(value, 'f', 3); };
    for (int i = 0; i < outline.elementCount(); ++i) {
        const QPainterPath::Element element = outline.elementAt(i);
        if (element.isMoveTo()) {
            data += QStringLiteral("M%1 %2").arg(number(element.x), number(element.y));
        } else if (element.isLineTo()) {
            data += QStringLiteral("L%1 %2").arg(number(element.x), number(element.y));
        } else if (element.isCurveTo() && i + 2 < outline.elementCount()) {
            const auto second = outline.elementAt(i + 1);
            const auto third = outline.elementAt(i + 2);
            data += QStringLiteral("C%1 %2 %3 %4 %5 %6")
                        .arg(number(element.x), number(element.y), number(second.x),
                             number(second.y), number(third.x), number(third.y));
            i += 2;
        }
    }
    return data + QStringLiteral("Z");
}

bool writeSymbolicIcon(const QString& folder) {
    const QString apps = folder + QStringLiteral("/scalable/apps");
    QDir().mkpath(apps);
    QFile file(apps + QStringLiteral("/orvane-symbolic.svg"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    // The colour scheme class lets a desktop that recolours by class tint it too.
    const QString svg =
        QStringLiteral(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" "
            "viewBox=\"0 0 16 16\">\n"
            "  <style id=\"current-color-scheme\">.ColorScheme-Text { color:#2e3436; }</style>\n"
            "  <path class=\"ColorScheme-Text\" fill=\"currentColor\" d=\"%1\"/>\n"
            "</svg>\n")
            .arg(symbolicPathData());
    return file.write(svg.toUtf8()) > 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: orvane_icon <output folder> <size>...\n", stderr);
        return 2;
    }
    QGuiApplication application(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0) {
            std::fprintf(stderr, "not a size: %s\n", argv[i]);
            return 2;
        }
        const QImage image = orvane::OrvaneMark::applicationIconImage(size);
        const QString sized = folder + QStringLiteral("/%1x%1").arg(size);
        QDir().mkpath(sized);
        if (!image.save(sized + QStringLiteral("/orvane.png"))) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(sized));
            return 1;
        }
    }
    if (!writeSymbolicIcon(folder)) {
        std::fprintf(stderr, "could not write the symbolic icon in %s\n", qPrintable(folder));
        return 1;
    }
    return 0;
}
