// The tray's images and the themed icon's lookup, without a tray.

#include "Orvane/app/AppWindowScenes.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <QPainter>
#include <QSet>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane {
namespace {

double luminance(QColor colour) {
    return 0.2126 * colour.redF() + 0.7152 * colour.greenF() + 0.0722 * colour.blueF();
}

// The largest difference in luminance the image makes on a panel of `panel`'s colour.
double contrastOn(const QImage& image, QColor panel) {
    QImage composed(image.size(), QImage::Format_ARGB32);
    composed.fill(panel);
    QPainter painter(&composed);
    painter.drawImage(0, 0, image);
    painter.end();
    double most = 0;
    for (int y = 0; y < composed.height(); ++y) {
        for (int x = 0; x < composed.width(); ++x) {
            most =
                std::max(most, std::abs(luminance(composed.pixelColor(x, y)) - luminance(panel)));
        }
    }
    return most;
}

// Whatever the desktop's appearance, the mark stands out on a dark panel and on a light one,
// at every size a tray asks for.
TEST(TrayImages, ShowOnDarkAndLightPanelsAtEverySize) {
    testsupport::testApplication();
    for (const auto appearance : {platform::Appearance::dark, platform::Appearance::light}) {
        const QList<QImage> images = trayImages(appearance);
        ASSERT_EQ(images.size(), 6);
        QList<int> sides;
        for (const QImage& image : images) {
            sides << image.width();
            EXPECT_EQ(image.width(), image.height());
            for (const QColor panel :
                 {QColor(0x20, 0x20, 0x20), QColor(0xF0, 0xF0, 0xF0), QColor(0x30, 0x4A, 0x8C)}) {
                EXPECT_GT(contrastOn(image, panel), 0.45)
                    << image.width() << " on " << panel.name().toStdString() << " for "
                    << (appearance == platform::Appearance::dark ? "dark" : "light");
            }
        }
        EXPECT_EQ(sides, (QList<int>{16, 22, 24, 32, 48, 64}));
    }
}

// The symbolic icon the build draws is one shape in one colour, which a desktop recolours: the
// mark, neither empty nor a filled square.
TEST(SymbolicIcon, IsTheMarkInOneColour) {
    testsupport::testApplication();
    QSvgRenderer renderer(QStringLiteral(ORVANE_SYMBOLIC_ICON));
    ASSERT_TRUE(renderer.isValid());
    EXPECT_EQ(renderer.defaultSize(), QSize(16, 16));
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    int covered = 0;
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 255) {
                ++covered;
                colours.insert(pixel.rgb());
            }
        }
    }
    EXPECT_GT(covered, 64 * 64 / 20);
    EXPECT_LT(covered, 64 * 64 / 2);
    EXPECT_EQ(colours.size(), 1);
    // The fan rises from the lower left: more of it below the middle on the left than on the
    // right above it.
    EXPECT_GT(image.pixelColor(14, 54).alpha(), 0);
}

TEST(TrayIconName, IsGivenOnlyWhereTheIconIsInstalled) {
    char pattern[] = "/tmp/orvane-tray-icon-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    const std::filesystem::path icon = "icons/hicolor/scalable/apps/orvane-symbolic.svg";
    const auto place = [&](const std::filesystem::path& folder) {
        std::filesystem::create_directories((folder / icon).parent_path());
        std::ofstream(folder / icon) << "<svg/>";
    };
    const auto system = root / "share";
    const auto home = root / "home";
    const auto resources = root / "resources";
    const std::string dirs = "relative/ignored:" + system.string();

    EXPECT_FALSE(trayIconName(resources, dirs.c_str(), home.c_str()));
    place(resources);
    auto named = trayIconName(resources, dirs.c_str(), home.c_str());
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "orvane-symbolic");
    EXPECT_EQ(named->themePath.toStdString(), (resources / "icons").string());
    // Installed in a theme folder, by the package or in the user's data: the name alone.
    for (const auto& installed : {system, home}) {
        place(installed);
        named = trayIconName(resources, dirs.c_str(), home.c_str());
        ASSERT_TRUE(named);
        EXPECT_EQ(named->name, "orvane-symbolic");
        EXPECT_TRUE(named->themePath.isEmpty());
        std::filesystem::remove_all(installed);
    }
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace orvane
