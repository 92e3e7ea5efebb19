/*
 * Checks the words and numbers the display settings show: the text tables and their translations,
 * the text size slider, the resolution menu and the lines that say where a screen lies. The
 * functions under test turn stored choices, applied sizes or bounds into plain values, so the
 * tests compare strings, indices and lists directly. appliedWith supplies what is in use for the
 * slider and the menu, and screenAt the screens for the position lines. One test changes the
 * process's number locale for its duration, through CommaLocale.
 */
#include "Orvane/ui-settings/DisplaySettingsCopy.hpp"
#include "Orvane/ui-settings/ResolutionMenuModel.hpp"
#include "Orvane/ui-settings/ScreenPositionText.hpp"
#include "Orvane/ui-settings/TextSizeSliderModel.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <locale.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {
namespace {

TEST(DisplaySettingsCopy, EveryCaseRoundTripsThroughItsText) {
    for (DisplaySettingsCopy copy : allDisplaySettingsCopies()) {
        // Two cases of one enum with the same text would fail here, since the way back from a text
        // can give just one of them.
        EXPECT_EQ(displaySettingsCopyFromText(text(copy)), copy) << text(copy);
    }
    for (DisplaySettingsGuidance copy : allDisplaySettingsGuidance()) {
        EXPECT_EQ(displaySettingsGuidanceFromText(text(copy)), copy) << text(copy);
    }
    for (DisplaySettingsArrangement copy : allDisplaySettingsArrangement()) {
        EXPECT_EQ(displaySettingsArrangementFromText(text(copy)), copy) << text(copy);
    }
    EXPECT_EQ(displaySettingsCopyFromText("Display settings"), std::nullopt);
    EXPECT_EQ(text(DisplaySettingsCopy::openMacOSDisplaySettings),
              "Open Desktop Display Settings\u2026");
    EXPECT_EQ(text(DisplaySettingsCopy::rotation90), "90\u00b0");
}

TEST(DisplaySettingsCopy, TranslationsFollowTheLanguageCode) {
    // The part before the hyphen or underscore picks the language and the region is ignored. A
    // language without a translation, such as pt, and an empty identifier fall back to English.
    struct Case {
        const char* identifier;
        const char* text;
    } cases[] = {
        {"nl-BE", "Geen tablet verbonden"},
        {"de-CH", "Kein Tablet verbunden"},
        {"fr_CA", "Aucune tablette connectée"},
        {"pt-BR", "No tablet connected"},
        {"", "No tablet connected"},
        {"en", "No tablet connected"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(localized(DisplaySettingsGuidance::noTabletHeader, c.identifier), c.text)
            << c.identifier;
    }
    EXPECT_EQ(localized(DisplaySettingsArrangement::tryAgain, "it"),
              "Un\u2019altra modifica è ancora in corso. Riprova tra un momento.");
    EXPECT_EQ(localized(DisplaySettingsArrangement::undo, "es-MX"), "Deshacer");
}

TEST(DisplaySettingsCopy, FormatsFillPlaceholdersAndPercentSigns) {
    // The number is filled in and a literal percent sign must follow it. Fractions get two
    // decimals, so 2.5 becomes 2.50 further down.
    EXPECT_EQ(formatCopy(text(DisplaySettingsCopy::tabletAccessibilityValueRightOf),
                         {std::string("Desk"), std::int64_t{37}}),
              "Right of Desk, 37% down");
    EXPECT_EQ(formatCopy(localized(DisplaySettingsArrangement::screenBelowFormat, "fr"),
                         {std::string("Bureau"), std::int64_t{5}}),
              "En dessous de Bureau, à 5% depuis la gauche");
    EXPECT_EQ(formatCopy(text(DisplaySettingsCopy::looksLikeWithScaleFormat),
                         {std::int64_t{1024}, std::int64_t{640}, 2.5}),
              "Looks like 1024 \u00d7 640 \u00b7 2.50\u00d7");
    EXPECT_EQ(formatCopy(localized(DisplaySettingsArrangement::movedFormat, "de"),
                         {std::string("DELL U2720Q")}),
              "DELL U2720Q verschoben.");
}

// The picture size serves as the mode's pixel size too, so picture width divided by point width is
// the scale: 2560 / 1024 = 2.5.
AppliedChoices appliedWith(PixelSize picture, PixelSize points, std::vector<int> offered = {}) {
    AppliedChoices applied;
    applied.picture = picture;
    applied.mode = RealMode{points, picture};
    applied.offeredLadderIndices = std::move(offered);
    return applied;
}

TEST(TextSizeSlider, StopsAndLines) {
    const auto stored133 =
        TextSizeSliderModel::make(ScaledTextSize{133}, appliedWith({2560, 1600}, {1924, 1203}));
    EXPECT_EQ(stored133.knobStopIndex, 3);
    EXPECT_FALSE(stored133.isAutomatic);
    EXPECT_EQ(stored133.secondLine, "Looks like 1924 \u00d7 1203");

    const auto outside =
        TextSizeSliderModel::make(ScaledTextSize{250}, appliedWith({2560, 1600}, {1024, 640}));
    // 250 percent lies beyond the largest stop. The knob rests there, and the factor 2560 / 1024 =
    // 2.50 is added to the line because the knob cannot show it.
    EXPECT_EQ(outside.knobStopIndex, 0);
    EXPECT_EQ(outside.secondLine, "Looks like 1024 \u00d7 640 \u00b7 2.50\u00d7");

    const auto automatic =
        TextSizeSliderModel::make(AutomaticTextSize{}, appliedWith({2560, 1600}, {1707, 1067}));
    EXPECT_TRUE(automatic.isAutomatic);
    // Automatic has no stored scale, so the knob follows the mode in use: 2560 / 1707 is about
    // 1.50, which is stop 2.
    EXPECT_EQ(automatic.knobStopIndex, 2);
    EXPECT_EQ(automatic.secondLine, "Automatic \u00b7 looks like 1707 \u00d7 1067");

    const auto pinned =
        TextSizeSliderModel::make(PinnedTextSize{RealMode{{1280, 800}, {2560, 1600}}},
                                  appliedWith({2560, 1600}, {1280, 800}));
    EXPECT_EQ(pinned.knobStopIndex, 0);
    EXPECT_EQ(pinned.secondLine, "Looks like 1280 \u00d7 800");

    // A mode without width: the scale is not finite and the knob rests on the first stop.
    EXPECT_EQ(TextSizeSliderModel::make(AutomaticTextSize{}, appliedWith({2560, 1600}, {0, 0}))
                  .knobStopIndex,
              0);
    EXPECT_EQ(
        TextSizeSliderModel::make(AutomaticTextSize{}, appliedWith({0, 0}, {0, 0})).knobStopIndex,
        0);
    EXPECT_EQ(TextSizeSliderModel::make(ScaledTextSize{400}, appliedWith({2560, 1600}, {0, 0}))
                  .secondLine,
              "Looks like 0 \u00d7 0 \u00b7 0.00\u00d7");
}

// A locale whose numbers have a decimal comma, made for the test in a folder of its own (no
// language pack need be installed) and set for LC_NUMERIC while it lives.
class CommaLocale {
public:
    CommaLocale() {
        char folder[] = "/tmp/orvane-comma-locale-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            return;
        }
        folder_ = folder;
        const std::string source = folder_ + "/comma.src";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // localedef reads it. U002C is the comma and U002E the full stop.
        std::ofstream(source) << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                                 "LC_NUMERIC\ndecimal_point \"<U002C>\"\n"
                                 "thousands_sep \"<U002E>\"\ngrouping 3;3\nEND LC_NUMERIC\n";
        const std::string output = folder_ + "/comma";
        // The categories left undefined draw warnings; -c writes the locale all the same.
        const char* argv[] = {"localedef",      "-c",           "-i",   source.c_str(), "-f",
                              "ANSI_X3.4-1968", output.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        const int spawned = posix_spawnp(&child, "localedef", &quiet, nullptr,
                                         const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            return;
        }
        int status = 0;
        // The locale can be loaded only after localedef has finished. Whether it worked is judged
        // by setlocale below, not by the exit status.
        waitpid(child, &status, 0);
        // The old value is copied, because the pointer from getenv may no longer hold once setenv
        // has run.
        if (const char* path = std::getenv("LOCPATH")) {
            previousPath_ = path;
        }
        // glibc looks for compiled locales in this folder, so it must be set before the name comma
        // is asked for.
        setenv("LOCPATH", folder_.c_str(), 1);
        // With a null name setlocale only reports the current locale. The result is copied, as the
        // next call may overwrite it.
        previousLocale_ = setlocale(LC_NUMERIC, nullptr);
        active_ = setlocale(LC_NUMERIC, "comma") != nullptr;
    }
    ~CommaLocale() {
        setlocale(LC_NUMERIC, previousLocale_.c_str());
        if (previousPath_) {
            setenv("LOCPATH", previousPath_->c_str(), 1);
        } else {
            unsetenv("LOCPATH");
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const { return active_; }

private:
    std::string folder_;
    std::optional<std::string> previousPath_;
    // C is the locale a program starts with, which gives the destructor a valid name when the
    // constructor returned early.
    std::string previousLocale_ = "C";
    bool active_ = false;
};

// The application takes LC_NUMERIC from the environment (Qt sets every category from it): the
// factor keeps its full stop where the user's numbers have a comma.
TEST(TextSizeSlider, TheFactorHasAFullStopWhateverTheLocale) {
    const CommaLocale comma;
    ASSERT_TRUE(comma.active()) << "localedef could not make the test's locale";
    // This proves that number formatting really uses the comma; otherwise the checks below would
    // pass without testing anything.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.2f", 2.5);
    ASSERT_STREQ(probe, "2,50") << "the comma locale is not in force";
    EXPECT_EQ(TextSizeSliderModel::make(ScaledTextSize{250}, appliedWith({2560, 1600}, {1024, 640}))
                  .secondLine,
              "Looks like 1024 \u00d7 640 \u00b7 2.50\u00d7");
    // 0.625 is exact in binary and lies halfway between 0.62 and 0.63; rounding to even gives
    // 0.62.
    EXPECT_EQ(formatCopy(text(DisplaySettingsCopy::looksLikeWithScaleFormat),
                         {std::int64_t{1280}, std::int64_t{800}, 0.625}),
              "Looks like 1280 \u00d7 800 \u00b7 0.62\u00d7");
}

TEST(TextSizeSlider, NearestStopTiesGoToTheLargerScale) {
    // 129 lies below the stop of 133 at index 3 and goes up to it. 20 is under the last stop and
    // 400 over the first, so they rest on the ends, and NaN takes index 0.
    struct Case {
        double value;
        int index;
    } cases[] = {{187.5, 0}, {129, 3}, {90, 5}, {80, 6}, {20, 6}, {400, 0}, {std::nan(""), 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(TextSizeSliderModel::nearestStopIndex(c.value), c.index) << c.value;
    }
}

TEST(ResolutionMenu, EntriesSelectionAndRowText) {
    TabletDisplayChoices choices;
    // Nothing offered, automatic.
    auto model = ResolutionMenuModel::make(choices, appliedWith({1920, 1200}, {1280, 800}));
    EXPECT_EQ(model.items, std::vector<ResolutionMenuItem>{AutomaticMenuItem{}});
    EXPECT_EQ(model.rowText, "Automatic \u00b7 1920 \u00d7 1200");

    // Offered sizes, largest first; a portrait mode turns every size tall.
    model = ResolutionMenuModel::make(choices, appliedWith({1200, 1920}, {800, 1280}, {5, 2, 0}));
    // The indices are given as 5, 2, 0 and come out by size. The ladder's 2560 by 1600 becomes
    // 1600 by 2560, because the mode in use is taller than wide.
    const std::vector<ResolutionMenuItem> portrait{
        AutomaticMenuItem{}, LadderMenuItem{0, {1600, 2560}}, LadderMenuItem{2, {1200, 1920}},
        LadderMenuItem{5, {800, 1280}}};
    EXPECT_EQ(model.items, portrait);
    EXPECT_EQ(model.selected, ResolutionMenuItem{AutomaticMenuItem{}});

    // A legacy size equal to a ladder size in use selects the ladder item, no kept item.
    choices.resolution = LegacyPixelsResolution{{1920, 1200}};
    model = ResolutionMenuModel::make(choices, appliedWith({1920, 1200}, {1280, 800}, {2, 5}));
    // The three items are Automatic and the two offered sizes. The stored 1920 by 1200 equals
    // ladder index 2, so a kept item would list it twice.
    EXPECT_EQ(model.items.size(), 3u);
    EXPECT_EQ(model.selected, (ResolutionMenuItem{LadderMenuItem{2, {1920, 1200}}}));
    EXPECT_EQ(model.rowText, "1920 \u00d7 1200");

    // A legacy size off the ladder in use is kept, sorted among the others.
    choices.resolution = LegacyPixelsResolution{{2000, 1250}};
    model = ResolutionMenuModel::make(choices, appliedWith({2000, 1250}, {1000, 625}, {0, 2}));
    const std::vector<ResolutionMenuItem> kept{AutomaticMenuItem{}, LadderMenuItem{0, {2560, 1600}},
                                               KeptMenuItem{{2000, 1250}},
                                               LadderMenuItem{2, {1920, 1200}}};
    EXPECT_EQ(model.items, kept);
    EXPECT_EQ(model.selected, (ResolutionMenuItem{KeptMenuItem{{2000, 1250}}}));

    // A legacy size that is not in use reads as automatic.
    model = ResolutionMenuModel::make(choices, appliedWith({1920, 1200}, {1280, 800}, {2}));
    EXPECT_EQ(model.selected, ResolutionMenuItem{AutomaticMenuItem{}});
    EXPECT_EQ(model.rowText, "Automatic \u00b7 1920 \u00d7 1200");

    // A stored index whose size is not in use, no item of the size in use.
    choices.resolution = LadderResolution{0};
    model = ResolutionMenuModel::make(choices, appliedWith({1680, 1050}, {1680, 1050}, {0, 2}));
    EXPECT_EQ(model.selected, ResolutionMenuItem{AutomaticMenuItem{}});
    // Index 0 is 2560 by 1600 while 1680 by 1050 is in use. The selection falls back to Automatic,
    // but the row gives the plain size in use without that word.
    EXPECT_EQ(model.rowText, "1680 \u00d7 1050");
}

MacScreen screenAt(std::uint32_t id, std::string key, std::string name, Rect bounds,
                   std::optional<ScreenFixedReason> fixed = {}) {
    return MacScreen{id, std::move(key), std::move(name), bounds, false, fixed, {}};
}

TEST(PositionLines, EdgePercentIsRoundedAndClamped) {
    const Rect screen{0, 0, 1920, 1080};
    // Left and right edges are measured against the screen's height, top and bottom against its
    // width: 400 / 1080 = 37.04 percent gives 37, and 960 / 1920 gives 50. Values before the start
    // or past the end are held to 0 and 100.
    EXPECT_EQ(ScreenPositionText::edgePercent(400, ScreenEdge::right, screen), 37);
    EXPECT_EQ(ScreenPositionText::edgePercent(-5, ScreenEdge::left, screen), 0);
    EXPECT_EQ(ScreenPositionText::edgePercent(5000, ScreenEdge::top, screen), 100);
    EXPECT_EQ(ScreenPositionText::edgePercent(960, ScreenEdge::bottom, screen), 50);
    // An edge without length says 0.
    EXPECT_EQ(ScreenPositionText::edgePercent(10, ScreenEdge::right, Rect{0, 0, 100, 0}), 0);
}

TEST(PositionLines, TabletAndScreenLines) {
    const std::vector<MacScreen> screens{
        screenAt(1, "M", "Desk", Rect{0, 0, 1920, 1080}, ScreenFixedReason::main),
        screenAt(2, "S", "Side", Rect{1920, 0, 1280, 1024}),
        screenAt(3, "X", "Far", Rect{9000, 9000, 100, 100}),
        screenAt(4, "R", "Copy", Rect{0, 0, 1920, 1080}, ScreenFixedReason::mirrored)};
    EXPECT_EQ(ScreenPositionText::tabletLine({screens[0]}, Rect{1920, 400, 1280, 800}),
              "Right of Desk, 37% down");
    EXPECT_EQ(ScreenPositionText::tabletLine({screens[0]}, Rect{200, 1080, 1280, 800}),
              "Below Desk, 10% across");
    EXPECT_EQ(ScreenPositionText::tabletLine(screens, Rect{5000, 5000, 10, 10}), std::nullopt);

    // A fixed reason takes precedence over position: the main screen touches Side, yet its line
    // does not mention it.
    EXPECT_EQ(ScreenPositionText::screenLine(screens[0], screens, "en"), "Main screen");
    EXPECT_EQ(ScreenPositionText::screenLine(screens[3], screens, "nl"), "Gespiegeld");
    EXPECT_EQ(ScreenPositionText::screenLine(screens[1], screens, "en"), "Right of Desk, 0% down");
    EXPECT_EQ(ScreenPositionText::screenLine(screens[1], screens, "de"),
              "Rechts von Desk, 0% von oben");
    // A screen touching no other gives an empty string here, where tabletLine gives no value.
    EXPECT_EQ(ScreenPositionText::screenLine(screens[2], screens, "en"), "");
}

} // namespace
} // namespace orvane
