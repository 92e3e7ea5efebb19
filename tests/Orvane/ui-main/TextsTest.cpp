/*
 * Pins the user-visible texts and the rules that choose them: translations by desktop language,
 * menu, window and tablet app copies, the popover's pill and caption, the tablet facts line and
 * the store link. Most tests run a table of inputs against exact expected strings, so a change of
 * wording or of precedence fails at a named row or text. The copy enums are checked by a round
 * trip from case to text and back. Language tests change process-wide environment variables
 * through a guard that restores them, and the link test uses a recording shell and a log capture
 * in place of a desktop.
 */
#include "Orvane/shared/Translations.hpp"
#include "Orvane/ui-main/MainWindowCopy.hpp"
#include "Orvane/ui-main/MenuBarCopy.hpp"
#include "Orvane/ui-main/PopoverStatus.hpp"
#include "Orvane/ui-main/TabletAppCopy.hpp"
#include "Orvane/ui-main/TabletAppLink.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"
#include "Platform/system/Log.hpp"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

namespace orvane {
namespace {

using testing::ElementsAre;

// Sets the desktop's language variables for one test and puts the old ones back.
class LanguageEnvironment {
public:
    // All four variables are cleared before the given ones are set, so the language of the machine
    // running the tests cannot leak into a case. Pass only names from the list below: the
    // destructor neither clears nor restores others.
    explicit LanguageEnvironment(std::map<std::string, std::string> values) {
        for (const char* name : names) {
            // A variable that is unset gives null and is not saved, which keeps it apart from one
            // that is set but empty.
            if (const char* value = std::getenv(name)) {
                // The value is copied into a string here, since the pointer from getenv may not
                // outlive the unsetenv that follows.
                saved_.emplace(name, value);
            }
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Clearing comes before restoring, so a variable that only the test had set is gone afterwards
    // and does not stay behind. As a destructor it also runs when a test returns early.
    ~LanguageEnvironment() {
        for (const char* name : names) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : saved_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

private:
    static constexpr const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    // Holds only the variables that were set at construction, by name.
    std::map<std::string, std::string> saved_;
};

TEST(Translations, TheFirstPreferredLanguageChoosesAndEveryOtherLanguageGetsEnglish) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::string notConfirmed;
        std::string restart;
    };
    // The rows show precedence and parsing. LC_ALL beats LANG, and its unsupported Portuguese
    // gives English without falling through to the German in LANG. Regions, encodings and
    // modifiers are dropped: "de_CH:en" is German and "it_IT@euro" Italian. With nothing set, or
    // with the C locale, the text is English.
    const std::vector<Case> cases = {
        {{{"LANGUAGE", "de_CH:en"}},
         "Tablet-Unterstützung nicht bestätigt; aktualisiere die Tablet-App",
         "Orvane neu starten"},
        {{{"LC_ALL", "pt_BR.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
         "Tablet support not confirmed; update the tablet app",
         "Restart Orvane"},
        {{{"LC_MESSAGES", "fr_FR.UTF-8"}},
         "Prise en charge de la tablette non confirmée ; mettez à jour l’app de la tablette",
         "Redémarrer Orvane"},
        {{{"LANG", "zh_Hans_CN"}},
         "Tablet support not confirmed; update the tablet app",
         "Restart Orvane"},
        {{{"LANG", "it_IT@euro"}},
         "Supporto del tablet non confermato; aggiorna l’app del tablet",
         "Riavvia Orvane"},
        {{}, "Tablet support not confirmed; update the tablet app", "Restart Orvane"},
        {{{"LANG", "C.UTF-8"}},
         "Tablet support not confirmed; update the tablet app",
         "Restart Orvane"},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so each case starts from the restored environment.
        LanguageEnvironment environment(c.environment);
        // Must come after the guard, as the language is read from the variables it has just set.
        const auto code = preferredLanguageCode(systemPreferredLanguage());
        EXPECT_EQ(tabletFactsLine(TabletDecoderFacts{TabletDecoderFacts::NotConfirmed{}},
                                  std::nullopt, code),
                  c.notConfirmed)
            << code;
        // No code is passed here, so this covers the second path, where the function finds the
        // language itself. Its answers change from row to row, so it cannot keep the first
        // language it saw.
        EXPECT_EQ(
            translatedForDesktop(Translations::restartTitle(), Translations::restartTitleEnglish),
            c.restart)
            << code;
    }
}

TEST(Translations, LanguageCodesAndTables) {
    // Either separator ends the code and letters are lowered: "PT_br" gives "pt", and a script
    // part as in "zh-Hans-CN" is dropped too.
    EXPECT_EQ(languageCodeOfIdentifier("de-CH"), "de");
    EXPECT_EQ(languageCodeOfIdentifier("PT_br"), "pt");
    EXPECT_EQ(languageCodeOfIdentifier("NL"), "nl");
    EXPECT_EQ(languageCodeOfIdentifier("zh-Hans-CN"), "zh");
    EXPECT_EQ(preferredLanguageCode(""), "en");
    EXPECT_EQ(preferredLanguageCode("es_MX"), "es");

    // The three tables must offer the same languages, or one screen could mix translated and
    // English texts. English is not among the codes because it is passed separately as the
    // fallback.
    for (const auto* table : {&Translations::notConfirmed(), &Translations::encoderHang(),
                              &Translations::restartTitle()}) {
        std::vector<std::string> codes;
        for (const auto& [code, text] : *table) {
            codes.push_back(code);
        }
        // ElementsAre also checks the order, so the tables must iterate sorted by code.
        EXPECT_THAT(codes, ElementsAre("de", "es", "fr", "it", "nl"));
    }
    // Comparing addresses, not contents, shows that both calls return the same table.
    EXPECT_EQ(&Translations::encoderHang(), &Translations::encoderHang()) << "built once";
    // An empty table has no German entry, so the English argument comes back.
    EXPECT_EQ(translatedText({}, "English", "de"), "English");
    // The French texts keep their plain space before the semicolon and the typographic
    // apostrophe.
    EXPECT_EQ(translatedText(Translations::encoderHang(), Translations::encoderHangEnglish, "fr"),
              "L\u2019encodeur vidéo ne répond plus ; redémarrez Orvane");
}

TEST(MenuBarCopy, TextsIdentifyTheirCases) {
    // The count has to be changed along with the list when a copy is added or removed.
    EXPECT_EQ(allMenuBarCopies().size(), 31u);
    for (const auto copy : allMenuBarCopies()) {
        // The round trip also proves the texts distinct: if two copies shared one text, the lookup
        // could return only one of them and the other would fail.
        EXPECT_EQ(menuBarCopyFromText(text(copy)), copy) << text(copy);
    }
    EXPECT_EQ(text(MenuBarCopy::setUpTablet), "Set up a tablet\u2026");
    EXPECT_EQ(text(MenuBarCopy::factsTimedOut), "The tablet's picture didn't start in time");
    // The lookup is case-sensitive: the pill's word is "Idle", and the lower-case form finds
    // nothing.
    EXPECT_EQ(menuBarCopyFromText("idle"), std::nullopt);
    EXPECT_EQ(menuBarCopyFromText(""), std::nullopt);
}

TEST(PopoverStatus, PillAndCaptionTakeTheFirstMatchingRow) {
    using S = HostServingState;
    using C = MenuBarCopy;
    const HostStatusSummary idle{HostStatusSummary::Idle{}};
    const HostStatusSummary listening{HostStatusSummary::Listening{}};
    const HostStatusSummary streaming{HostStatusSummary::Streaming{"Tab S9"}};
    const HostStatusSummary error{HostStatusSummary::Error{}};
    const auto granted = ScreenRecordingStatus::granted;
    const auto missing = ScreenRecordingStatus::notGranted;
    struct Case {
        ScreenRecordingStatus permission;
        S serving;
        HostStatusSummary summary;
        std::optional<std::string> paired;
        StatusPill pill;
        std::optional<C> caption;
    };
    // Many rows satisfy several conditions at once, so they fix the order. A missing permission
    // beats a recovering host, and a paused host beats an error summary. With the host in the
    // streaming state, the summary decides between Listening and Live. In the idle state the
    // caption is the waiting text without a paired tablet and the pill's own word with one.
    const std::vector<Case> cases = {
        {missing,
         S::recovering,
         listening,
         "Tab",
         {C::pillNeedsPermission, PillTone::warning},
         C::captionNeedsPermission},
        {missing,
         S::idle,
         idle,
         std::nullopt,
         {C::pillNeedsPermission, PillTone::warning},
         C::captionNeedsPermission},
        {granted, S::pausedAsleep, error, "Tab", {C::pillPaused, PillTone::quiet}, std::nullopt},
        {granted, S::recovering, idle, "Tab", {C::pillRecovering, PillTone::active}, std::nullopt},
        {granted, S::failed, listening, "Tab", {C::pillError, PillTone::error}, std::nullopt},
        {granted, S::idle, idle, std::nullopt, {C::pillIdle, PillTone::quiet}, C::captionWaiting},
        {granted, S::idle, idle, "Tab", {C::pillIdle, PillTone::quiet}, C::pillIdle},
        {granted,
         S::streaming,
         listening,
         std::nullopt,
         {C::pillListening, PillTone::active},
         C::pillListening},
        {granted,
         S::streaming,
         streaming,
         "Tab",
         {C::pillLive, PillTone::active},
         C::captionStreaming},
        {granted, S::idle, error, "Tab", {C::pillError, PillTone::error}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The fourth and fifth values are both optional names, first the connected tablet and then
        // the paired one; swapped, they would still compile.
        const PopoverStatus status{c.permission, c.serving, c.summary, std::nullopt, c.paired};
        EXPECT_EQ(status.pill(), c.pill) << "row " << i;
        EXPECT_EQ(status.caption(), c.caption) << "row " << i;
    }
    // A connected tablet's name does not count for the idle caption.
    const PopoverStatus connectedOnly{granted, S::idle, idle, "Tab", std::nullopt};
    EXPECT_EQ(connectedOnly.caption(), C::captionWaiting);
}

// Builds a mode from the fields the facts line depends on and leaves the others at their defaults.
// Zero for reason and terminal means that neither adds anything to the line.
transport::EffectiveMode mode(std::uint8_t codec, std::uint8_t ladder, std::uint8_t rate,
                              std::uint8_t reason = 0, std::uint8_t terminal = 0) {
    transport::EffectiveMode m;
    m.codec = codec;
    m.ladderIndex = ladder;
    m.frameRate = rate;
    m.reason = reason;
    m.terminal = terminal;
    return m;
}

TEST(TabletFactsLine, PartsFollowTheModeTheDeliveryTheReasonAndThePresentation) {
    using P = TabletPresentation;
    auto negotiated = [](std::optional<transport::EffectiveMode> m, P p) {
        // Wrapped in an optional because the table needs three levels: no facts, facts without a
        // mode, and facts with one.
        return std::optional(TabletDecoderFacts{TabletDecoderFacts::Negotiated{std::move(m), p}});
    };
    struct Case {
        std::optional<TabletDecoderFacts> facts;
        std::optional<int> delivery;
        std::optional<std::string> line;
    };
    // A nonzero terminal value replaces the whole line, even when a reason is given as well, and
    // the unlisted 7 reads like 1. Otherwise the parts are joined in order. Delivery appears when
    // it falls well short of the mode, as 41 does against 60, but not at 61. A codec of 0 or a
    // ladder index of 8 makes the mode unknown while later parts still follow, and reason 9 adds
    // none.
    const std::vector<Case> cases = {
        {std::nullopt, 60, std::nullopt},
        {negotiated(std::nullopt, P::awaiting), 60, std::nullopt},
        {negotiated(mode(2, 2, 60), P::confirmed), 60, "HEVC · 1920 × 1200 · 60 fps"},
        {negotiated(mode(2, 2, 60, 4), P::unconfirmed), 41,
         "HEVC · 1920 × 1200 · 60 fps · now 41 fps · limited by this computer · display not "
         "confirmed"},
        {negotiated(mode(1, 0, 30, 1), P::awaiting), std::nullopt,
         "H.264 · 2560 × 1600 · 30 fps · limited by the tablet"},
        {negotiated(mode(1, 7, 30, 2), P::confirmed), 30,
         "H.264 · 640 × 400 · 30 fps · changed after a decoder problem"},
        {negotiated(mode(1, 5, 60, 3), P::confirmed), 61,
         "H.264 · 1280 × 800 · 60 fps · software decoding"},
        {negotiated(mode(0, 2, 60), P::confirmed), 20, "Video mode unknown · now 20 fps"},
        {negotiated(mode(2, 8, 60, 9), P::unconfirmed), std::nullopt,
         "Video mode unknown · display not confirmed"},
        {negotiated(mode(0, 0, 0, 1, 3), P::confirmed), 0,
         "No video mode in common with the tablet"},
        {negotiated(mode(0, 0, 0, 0, 2), P::unconfirmed), 0,
         "The tablet's picture didn't start in time"},
        {negotiated(mode(0, 0, 0, 0, 1), P::confirmed), 0, "No video mode worked on the tablet"},
        {negotiated(mode(0, 0, 0, 0, 7), P::confirmed), 0, "No video mode worked on the tablet"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(tabletFactsLine(cases[i].facts, cases[i].delivery, "en"), cases[i].line)
            << "row " << i;
    }
}

TEST(TabletDecoderFacts, EqualityGoesOverTheWholeMode) {
    // Each inequality below changes one thing against the same base, so a field left out of the
    // comparison fails on its own line.
    auto facts = [](std::optional<transport::EffectiveMode> m, TabletPresentation p) {
        return TabletDecoderFacts{TabletDecoderFacts::Negotiated{std::move(m), p}};
    };
    const auto base = mode(2, 2, 60);
    auto rotated = base;
    rotated.rotation = transport::WireRotation::rotated90;
    auto withHistory = base;
    // One default entry is enough: the histories then differ in length, although the modes are
    // otherwise equal.
    withHistory.history.push_back({});
    const TabletDecoderFacts notConfirmed{TabletDecoderFacts::NotConfirmed{}};
    EXPECT_EQ(notConfirmed, notConfirmed);
    // Both sides carry no mode, yet they are different states: support not confirmed is not the
    // same as negotiated and still waiting for a mode.
    EXPECT_NE(notConfirmed, facts(std::nullopt, TabletPresentation::awaiting));
    EXPECT_EQ(facts(std::nullopt, TabletPresentation::awaiting),
              facts(std::nullopt, TabletPresentation::awaiting));
    EXPECT_NE(facts(base, TabletPresentation::awaiting),
              facts(base, TabletPresentation::confirmed));
    EXPECT_NE(facts(base, TabletPresentation::awaiting),
              facts(rotated, TabletPresentation::awaiting));
    EXPECT_NE(facts(base, TabletPresentation::awaiting),
              facts(withHistory, TabletPresentation::awaiting));
    EXPECT_NE(facts(base, TabletPresentation::awaiting),
              facts(std::nullopt, TabletPresentation::awaiting));
}

TEST(TabletAppCopy, TextsIdentifyTheirCasesExactly) {
    EXPECT_EQ(allTabletAppCopies().size(), 9u);
    for (const auto copy : allTabletAppCopies()) {
        EXPECT_EQ(tabletAppCopyFromText(text(copy)), copy);
    }
    EXPECT_EQ(tabletAppCopyFromText("Get it on Google Play"), TabletAppCopy::link);
    // Only the capitals differ from the line above, so the match is exact and not folded.
    EXPECT_EQ(tabletAppCopyFromText("get it on google play"), std::nullopt);
}

TEST(MainWindowCopy, TextsIdentifyTheirCasesExactly) {
    EXPECT_EQ(allMainWindowCopies().size(), 30u);
    // The first and last entries pin the ends of the list, which the count and the round trip
    // would not notice being reordered.
    EXPECT_EQ(allMainWindowCopies().front(), MainWindowCopy::windowTitle);
    EXPECT_EQ(allMainWindowCopies().back(), MainWindowCopy::tabletAppDetail);
    for (const auto copy : allMainWindowCopies()) {
        EXPECT_EQ(mainWindowCopyFromText(text(copy)), copy) << text(copy);
    }
    // The typographic characters, byte for byte.
    EXPECT_EQ(text(MainWindowCopy::pairedNotConnected), "Paired \u00B7 not connected");
    EXPECT_EQ(text(MainWindowCopy::openRow), "Open Orvane\u2026");
    EXPECT_EQ(text(MainWindowCopy::displaySettings), "Display Settings\u2026");
    EXPECT_EQ(text(MainWindowCopy::loginNeedsApproval),
              "Allow Orvane in your desktop\u2019s autostart settings.");
    // Lookups take the whole text as it stands: neither lower case nor, in the next line, a
    // trailing space is forgiven.
    EXPECT_EQ(mainWindowCopyFromText("remove"), std::nullopt);
    EXPECT_EQ(mainWindowCopyFromText("Paired tablets "), std::nullopt);
    EXPECT_EQ(mainWindowCopyFromText(""), std::nullopt);
}

TEST(TabletAppLink, TheTwoCampaignsDifferOnlyInTheirWord) {
    using TabletAppLink::Campaign;
    const auto& qr = TabletAppLink::url(Campaign::qrScan);
    const auto& button = TabletAppLink::url(Campaign::storeButton);
    // The referrer repeats the campaign in percent-encoded form, %3D for the equals sign and %26
    // for the ampersand, so that it stays a single parameter of the outer link.
    EXPECT_EQ(qr, "https://play.google.com/store/apps/details?id=com.orvane.tablet"
                  "&utm_source=mac-host&utm_campaign=host-qr"
                  "&referrer=utm_source%3Dmac-host%26utm_campaign%3Dhost-qr");
    auto replaced = qr;
    // The word occurs twice, once plain and once inside the referrer, so a single replacement
    // would not do. The search resumes at the same position and still ends, because "host-link"
    // does not contain "host-qr".
    for (auto at = replaced.find("host-qr"); at != std::string::npos;
         at = replaced.find("host-qr", at)) {
        replaced.replace(at, 7, "host-link");
    }
    EXPECT_EQ(replaced, button);
    // Holds because qr is a reference to the returned string; a copy would have an address of its
    // own.
    EXPECT_EQ(&TabletAppLink::url(Campaign::qrScan), &qr) << "made once";
}

TEST(TabletAppLink, OpeningLogsOneLineWhenNoHandlerTookTheLink) {
    using TabletAppLink::Campaign;
    platform::RecordingApplicationShell shell;
    // The capture has to exist before the first open, so that the empty result below covers that
    // call.
    platform::LogCapture capture;
    TabletAppLink::open(Campaign::storeButton, shell);
    EXPECT_THAT(shell.openedUrls, ElementsAre(TabletAppLink::url(Campaign::storeButton)));
    EXPECT_TRUE(capture.messages("TabletAppLink").empty());

    // From here on the shell refuses links but still records them, which lets the attempts be
    // counted.
    shell.urlsOpen = false;
    TabletAppLink::open(Campaign::storeButton, shell);
    // The capture spans both calls, so a single element means that the successful open stayed
    // silent and the failed one logged once, with the full link.
    EXPECT_THAT(capture.messages("TabletAppLink"),
                ElementsAre("could not open the tablet app link: " +
                            TabletAppLink::url(Campaign::storeButton)));
    // Two entries are one for each call; a retry after the refusal would make three.
    EXPECT_EQ(shell.openedUrls.size(), 2u) << "tried once, not again";
}

} // namespace
} // namespace orvane
