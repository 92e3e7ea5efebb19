// Draws the application's icon for the desktop's icon theme: the brand mark with its glow on a
// rounded dark tile, as PNG files of the sizes given.
//
//   orvane_icon <output folder> <size>...   writes <folder>/<size>x<size>/orvane.png

#include "Orvane/ui-main/OrvaneMark.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>
#include <cstdlib>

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
    return 0;
}
