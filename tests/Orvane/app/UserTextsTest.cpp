// Every text a user can read, in every language it is given in, says this platform's words: no
// sentence names the Mac, its menu bar or its settings.

#include "Orvane/display/VirtualDisplayController.hpp"
#include "Orvane/link/HostIdentityError.hpp"
#include "Orvane/pipeline/CaptureError.hpp"
#include "Orvane/shared/Translations.hpp"
#include "Orvane/ui-main/MainWindowCopy.hpp"
#include "Orvane/ui-main/MenuBarCopy.hpp"
#include "Orvane/ui-main/TabletAppCopy.hpp"
#include "Orvane/ui-settings/DisplaySettingsCopy.hpp"
#include "Platform/system/PlatformWords.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace orvane {
namespace {

// Lookups that take a language are repeated for each of these codes. A language that is missing
// here is not walked, so a new one has to be added to this list too.
const std::vector<std::string> languageCodes = {"en", "de", "es", "fr", "it", "nl"};

// Gathers the texts from two kinds of source: copies whose text() takes no language are read once,
// and those that need a code are read once per language. Equal sentences are kept, so the size
// counts readings, not distinct texts.
std::vector<std::string> everyUserText() {
    std::vector<std::string> texts;
    for (auto copy : allMainWindowCopies()) {
        texts.emplace_back(text(copy));
    }
    for (auto copy : allTabletAppCopies()) {
        texts.emplace_back(text(copy));
    }
    for (auto copy : allMenuBarCopies()) {
        texts.emplace_back(text(copy));
    }
    for (auto copy : allDisplaySettingsCopies()) {
        texts.emplace_back(text(copy));
    }
    for (const auto& code : languageCodes) {
        for (auto copy : allDisplaySettingsGuidance()) {
            texts.push_back(localized(copy, code));
        }
        for (auto copy : allDisplaySettingsArrangement()) {
            texts.push_back(localized(copy, code));
        }
        texts.push_back(
            translatedText(Translations::notConfirmed(), Translations::notConfirmedEnglish, code));
        texts.push_back(
            translatedText(Translations::encoderHang(), Translations::encoderHangEnglish, code));
        texts.push_back(
            translatedText(Translations::restartTitle(), Translations::restartTitleEnglish, code));
        for (const auto& wording : platform::platformWordings()) {
            texts.emplace_back(platform::platformText(wording.key, code));
        }
    }
    // Error descriptions take no language code, so they stand outside the loop and are added once.
    texts.push_back(CaptureError::permissionDenied().description());
    texts.push_back(VirtualDisplayError::unsupported().description());
    // The cases are written out by hand because nothing here enumerates them; a new case is walked
    // only once it is added.
    for (auto errorCase : {HostIdentityError::Case::keyGenerationFailed,
                           HostIdentityError::Case::keychainUnavailable,
                           HostIdentityError::Case::certificateCreationFailed}) {
        texts.push_back(HostIdentityError(errorCase, "reason").description());
    }
    return texts;
}

#if !defined(__APPLE__)
// Left out on Apple platforms, where the texts may well name the Mac.
TEST(UserTexts, NoTextNamesTheMacInAnyLanguage) {
    // "Mac" as a word of its own or the head of a compound ("Mac-Bildschirme", "Mac’s"), never
    // inside another word.
    const std::regex mac("(^|[^A-Za-z])(Mac([^a-z]|$)|macOS)");
    // These are found as plain substrings with exact case. "Mac" needs the pattern instead, so
    // that a German word such as "Macht" passes: the letter after "Mac" is a small one.
    const std::vector<std::string> phrases = {"menu bar", "System Settings", "Login Items",
                                              "Night Shift", "Screen Recording"};
    const auto texts = everyUserText();
    // A floor and not an exact count, so new texts do not break the test, while a walk that lost a
    // large source stops here.
    ASSERT_GT(texts.size(), 300u);
    for (const auto& text : texts) {
        EXPECT_FALSE(std::regex_search(text, mac)) << text;
        for (const auto& phrase : phrases) {
            EXPECT_EQ(text.find(phrase), std::string::npos) << text;
        }
    }
}

// The walk above would pass on an empty list; these sentences show that it reads the windows'
// own texts, translated ones included.
TEST(UserTexts, TheComputerIsNamedWhereTheMacWas) {
    // The enumerator keeps its name on each platform; only the sentence behind it changes.
    EXPECT_EQ(text(MainWindowCopy::thisMac), "This computer");
    EXPECT_EQ(text(TabletAppCopy::firstRunStepStart), "Press Start here or in the tray.");
    // "de-CH" is not among the codes walked above: a regional code has to find the text of its
    // language.
    EXPECT_EQ(localized(DisplaySettingsGuidance::noTabletDrawing, "de-CH"),
              "Die Bildschirme deines Computers. Das Tablet erscheint hier, sobald es sich "
              "verbindet.");
    EXPECT_EQ(localized(DisplaySettingsArrangement::drawnSmaller, "fr"),
              "Dessiné en plus petit pour afficher les deux écrans de l\u2019ordinateur.");
    // The text ends in the single ellipsis character, so three dots would not compare equal.
    EXPECT_EQ(text(DisplaySettingsCopy::openMacOSDisplaySettings),
              "Open Desktop Display Settings\u2026");
}
#endif

} // namespace
} // namespace orvane
