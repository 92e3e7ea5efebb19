/*
 * Pins the interface texts that differ between the Mac and Linux builds. Each platform has a table
 * indexed by the PlatformText value, one row per key and one column for each of six languages; an
 * empty column means the text has no translation there. The tests check the Mac's English in full
 * and three rows in the other languages, compare the two tables cell by cell, and then try the
 * lookup with its fallback to English. A new key needs a row in both tables and in the first
 * test's list, or the size checks fail.
 */
#include "Platform/system/PlatformWords.hpp"

#include <array>
#include <gtest/gtest.h>
#include <string>

namespace orvane::platform {
namespace {

using T = PlatformText;

// Turns the named columns into an array so that a loop can compare them by position. The order
// also explains the language number in a failure message: 0 is English, 1 German and 5 Dutch.
std::array<std::string_view, 6> languages(const PlatformWording& w) {
    return {w.en, w.de, w.es, w.fr, w.it, w.nl};
}

// A build for the Mac says the sentences the windows were written with, byte for byte.
TEST(PlatformWords, TheMacTableSaysTheOriginalSentences) {
    struct Row {
        T key;
        std::string_view en;
    };
    const Row english[] = {
        {T::thisComputer, "This Mac"},
        {T::approveOnThisComputer, "Open the app on your tablet and approve it once on this Mac."},
        {T::startHereOrInTray, "Press Start here or in the menu bar."},
        {T::alsoLivesInTray, "Orvane also lives in the menu bar at the top right of your screen."},
        {T::openAtLoginDetail, "Open Orvane in the menu bar when you sign in to this Mac."},
        {T::loginNeedsApproval, "Allow Orvane in System Settings \u203A Login Items."},
        {T::openLoginItems, "Open Login Items\u2026"},
        {T::openDisplaySettings, "Open macOS Display Settings\u2026"},
        {T::staysInDisplaySettings,
         "Monitor rotation, colour profile, Night Shift, mirroring and refresh rate stay there."},
        {T::drawnSmallerBoth, "Drawn smaller to fit both Mac screens."},
        {T::drawnSmallerAll, "Drawn smaller to fit all your Mac screens."},
        {T::noTabletDrawing, "Your Mac's screens. The tablet appears here when it connects."},
        {T::limitedByThisComputer, "limited by this Mac"},
        {T::resumedAfterWake, "Streaming resumed after your Mac woke."},
        {T::screenCaptureRequired,
         "Screen Recording permission is required to capture the display. Grant it in System "
         "Settings \u2192 Privacy & Security \u2192 Screen Recording."},
        {T::virtualDisplaysUnsupported, "Virtual displays aren\u2019t supported on this Mac (the "
                                        "system virtual-display API is unavailable)."},
        {T::identityCreateFailed, "Couldn\u2019t create an identity for this Mac: "},
        {T::identityKeychainUnreachable,
         "Couldn\u2019t reach the keychain for this Mac\u2019s identity \u2014 nothing was "
         "changed: "},
        {T::identityCertificateFailed,
         "Couldn\u2019t build this Mac\u2019s identity certificate: "},
        {T::identityItemNotAKey,
         "an item stored under this Mac\u2019s identity label is not a key"},
        {T::identityCertificateNotReadBack,
         "this Mac's certificate was stored but could not be read back"},
        {T::identityNotCertificates,
         "the keychain returned something other than certificates for this Mac's identity name"},
        {T::identityMissing, "the keychain returned no identity for this Mac\u2019s certificate"},
        {T::screenCaptureNeeded, "Orvane needs Screen Recording to capture your display."},
        {T::openScreenCaptureSettings, "Grant Screen Recording\u2026"},
        {T::noDisplaySettingsProgram, "System Settings couldn\u2019t be opened."},
        {T::foldersRefused, "Orvane keeps its paired tablets, identity and settings only in "
                            "Application Support folders that are yours alone; it reads nothing "
                            "from this one: "},
    };
    // Stops the test when a key was added to the table without its sentence here, which the loop
    // alone would not notice because it visits only the rows listed above.
    ASSERT_EQ(std::size(english), macWordings().size());
    for (const Row& row : english) {
        // The key's number is the index, so the table must keep its rows in the order of the enum,
        // with no gaps.
        EXPECT_EQ(macWordings()[static_cast<std::size_t>(row.key)].en, row.en);
    }

    // From here on, three rows are checked in the five other languages. The sentences for both
    // screens and for all screens are separate keys because the wording changes in each language,
    // not just a number.
    const auto& both = macWordings()[static_cast<std::size_t>(T::drawnSmallerBoth)];
    EXPECT_EQ(both.de, "Verkleinert gezeichnet, damit beide Mac-Bildschirme passen.");
    EXPECT_EQ(both.es, "Se dibuja más pequeño para que quepan las dos pantallas del Mac.");
    EXPECT_EQ(both.fr, "Dessiné en plus petit pour afficher les deux écrans du Mac.");
    EXPECT_EQ(both.it, "Disegnato più piccolo per mostrare entrambi gli schermi del Mac.");
    EXPECT_EQ(both.nl, "Kleiner getekend zodat beide Mac-schermen passen.");
    const auto& all = macWordings()[static_cast<std::size_t>(T::drawnSmallerAll)];
    EXPECT_EQ(all.de, "Verkleinert gezeichnet, damit alle deine Mac-Bildschirme passen.");
    EXPECT_EQ(all.es, "Se dibuja más pequeño para que quepan todas las pantallas de tu Mac.");
    EXPECT_EQ(all.fr, "Dessiné en plus petit pour afficher tous les écrans de votre Mac.");
    EXPECT_EQ(all.it, "Disegnato più piccolo per mostrare tutti gli schermi del tuo Mac.");
    EXPECT_EQ(all.nl, "Kleiner getekend zodat al je Mac-schermen passen.");
    const auto& drawing = macWordings()[static_cast<std::size_t>(T::noTabletDrawing)];
    EXPECT_EQ(drawing.de,
              "Die Bildschirme deines Mac. Das Tablet erscheint hier, sobald es sich verbindet.");
    EXPECT_EQ(drawing.es, "Las pantallas de tu Mac. La tablet aparece aquí cuando se conecta.");
    EXPECT_EQ(drawing.fr,
              "Les écrans de votre Mac. La tablette apparaît ici lorsqu\u2019elle se connecte.");
    EXPECT_EQ(drawing.it, "Gli schermi del tuo Mac. Il tablet compare qui quando si connette.");
    EXPECT_EQ(drawing.nl,
              "De schermen van je Mac. De tablet verschijnt hier zodra hij verbinding maakt.");
}

// Both tables translate the same texts, so no language loses a sentence on either platform, and
// each says something of its own where the Mac names itself.
TEST(PlatformWords, BothTablesTranslateTheSameTextsAndDifferWhereTheMacIsNamed) {
    // The loop uses one index for both tables, so a difference in size must stop the test before
    // the shorter one is read past its end.
    ASSERT_EQ(macWordings().size(), linuxWordings().size());
    for (std::size_t i = 0; i < macWordings().size(); ++i) {
        const auto mac = languages(macWordings()[i]);
        const auto here = languages(linuxWordings()[i]);
        // The same key has to sit at the same index in both tables, since the lookup goes by
        // index.
        EXPECT_EQ(linuxWordings()[i].key, macWordings()[i].key);
        for (std::size_t language = 0; language < mac.size(); ++language) {
            // A translation present in one table must be present in the other. Otherwise the same
            // language would show a translated sentence on one platform and fall back to English
            // on the other.
            EXPECT_EQ(mac[language].empty(), here[language].empty())
                << "key " << i << ", language " << language;
            // Two empty columns are equal, so only texts that exist are compared. Each of those
            // must differ, in every language, so a sentence that reads the same on both platforms
            // cannot be in these tables.
            if (!mac[language].empty()) {
                EXPECT_NE(mac[language], here[language]) << here[language];
            }
        }
    }
#if !defined(__APPLE__)
    // Comparing the data pointers shows that this is the very same table and not a copy with equal
    // texts.
    EXPECT_EQ(platformWordings().data(), linuxWordings().data());
#endif
}

TEST(PlatformWords, LookupFallsBackToEnglish) {
    // The expected texts come from the table of the running platform, so the test holds on either
    // one.
    const auto& drawing = platformWordings()[static_cast<std::size_t>(T::noTabletDrawing)];
    struct Row {
        T key;
        std::string_view code;
        std::string_view expected;
    };
    // "de" and "nl" have columns of their own. "pt" has none and the empty code names no language,
    // so both give the English text.
    const Row rows[] = {
        {T::noTabletDrawing, "de", drawing.de},
        {T::noTabletDrawing, "nl", drawing.nl},
        {T::noTabletDrawing, "pt", drawing.en},
        {T::noTabletDrawing, "", drawing.en},
        // A text that is English only stays English in every language.
        {T::thisComputer, "de", platformText(T::thisComputer)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(platformText(row.key, row.code), row.expected) << row.code;
    }
    // Leaving out the language code gives English as well.
    EXPECT_EQ(platformText(T::noTabletDrawing), drawing.en);
}

} // namespace
} // namespace orvane::platform
