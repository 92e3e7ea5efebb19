#include "Orvane/shared/PixelSize.hpp"

#include <gtest/gtest.h>
#include <unordered_set>

namespace orvane {
namespace {

TEST(PixelSize, EvenAspectFit) {
    struct Case {
        PixelSize size, bound, expected;
    };
    const Case cases[] = {
        {{3840, 2400}, {2960, 1848}, {2956, 1848}}, // height limits, truncated
        {{2000, 1000}, {1920, 1200}, {1920, 960}},  // width limits
        {{1366, 768}, {1000, 1000}, {1000, 562}},
        {{1600, 2560}, {1200, 1920}, {1200, 1920}}, // equal aspect takes the height branch
        {{1365, 767}, {2960, 1848}, {1364, 766}},   // fits: only evened
        {{2960, 1848}, {2960, 1848}, {2960, 1848}}, // equal to the bound fits
        {{4000, 2500}, {1921, 1201}, {1920, 1200}}, // an odd bound gives an even result
        {{1920, 1080}, {0, 0}, {0, 0}},             // no division by a zero side
        {{1920, 0}, {1000, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.size.evenAspectFit(c.bound), c.expected)
            << c.size.description() << " in " << c.bound.description();
    }
}

TEST(PixelSize, TextEqualityAndHashing) {
    EXPECT_EQ((PixelSize{2560, 1600}).description(), "2560\u00D71600");
    const RealMode hiDpi{{1280, 800}, {2560, 1600}};
    const RealMode plain{{2560, 1600}, {2560, 1600}};
    EXPECT_EQ(hiDpi.scale(), 2);
    EXPECT_EQ(plain.scale(), 1);
    EXPECT_NE(hiDpi, plain);
    std::unordered_set<RealMode> modes{hiDpi, plain, hiDpi};
    EXPECT_EQ(modes.size(), 2u);
    RealModes listed{{hiDpi}};
    EXPECT_TRUE(listed.contains(hiDpi));
    EXPECT_FALSE(listed.contains(plain));
}

} // namespace
} // namespace orvane
