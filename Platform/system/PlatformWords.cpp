/*
 * Supplies the user-visible sentences that differ between the Mac and other systems. Two constant
 * tables hold the same keys in the same order, and the build target decides which one the lookups
 * read. A lookup uses the key's numeric value as the row index, without a search or a bounds
 * check, and relies on a compile-time check of both tables. With a language code it picks that
 * column and falls back to English where the column is empty.
 */
#include "Platform/system/PlatformWords.hpp"

#include <array>

namespace orvane::platform {

namespace {

using T = PlatformText;

// A text that is English only.
constexpr PlatformWording english(PlatformText key, std::string_view en) {
    // The five empty texts are the German, Spanish, French, Italian and Dutch columns. Empty is
    // the mark for "no translation", which makes the lookup by language return the English text,
    // so such a row needs no copies of it.
    return {key, en, {}, {}, {}, {}, {}};
}

// Rows must stand in the order in which PlatformText declares its keys, and a new key needs a row
// at the same place in both tables. Translated rows list English, German, Spanish, French, Italian
// and Dutch by position, so two swapped languages would still compile. Texts that end in a colon
// and a space are beginnings for a detail to follow; the final space belongs to them.
constexpr std::array<PlatformWording, 27> macTable{{
    english(T::thisComputer, "This Mac"),
    english(T::approveOnThisComputer,
            "Open the app on your tablet and approve it once on this Mac."),
    english(T::startHereOrInTray, "Press Start here or in the menu bar."),
    english(T::alsoLivesInTray,
            "Orvane also lives in the menu bar at the top right of your screen."),
    english(T::openAtLoginDetail, "Open Orvane in the menu bar when you sign in to this Mac."),
    english(T::loginNeedsApproval, "Allow Orvane in System Settings › Login Items."),
    english(T::openLoginItems, "Open Login Items…"),
    english(T::openDisplaySettings, "Open macOS Display Settings…"),
    english(
        T::staysInDisplaySettings,
        "Monitor rotation, colour profile, Night Shift, mirroring and refresh rate stay there."),
    {T::drawnSmallerBoth, "Drawn smaller to fit both Mac screens.",
     "Verkleinert gezeichnet, damit beide Mac-Bildschirme passen.",
     "Se dibuja más pequeño para que quepan las dos pantallas del Mac.",
     "Dessiné en plus petit pour afficher les deux écrans du Mac.",
     "Disegnato più piccolo per mostrare entrambi gli schermi del Mac.",
     "Kleiner getekend zodat beide Mac-schermen passen."},
    {T::drawnSmallerAll, "Drawn smaller to fit all your Mac screens.",
     "Verkleinert gezeichnet, damit alle deine Mac-Bildschirme passen.",
     "Se dibuja más pequeño para que quepan todas las pantallas de tu Mac.",
     "Dessiné en plus petit pour afficher tous les écrans de votre Mac.",
     "Disegnato più piccolo per mostrare tutti gli schermi del tuo Mac.",
     "Kleiner getekend zodat al je Mac-schermen passen."},
    {T::noTabletDrawing, "Your Mac's screens. The tablet appears here when it connects.",
     "Die Bildschirme deines Mac. Das Tablet erscheint hier, sobald es sich verbindet.",
     "Las pantallas de tu Mac. La tablet aparece aquí cuando se conecta.",
     "Les écrans de votre Mac. La tablette apparaît ici lorsqu’elle se connecte.",
     "Gli schermi del tuo Mac. Il tablet compare qui quando si connette.",
     "De schermen van je Mac. De tablet verschijnt hier zodra hij verbinding maakt."},
    english(T::limitedByThisComputer, "limited by this Mac"),
    english(T::resumedAfterWake, "Streaming resumed after your Mac woke."),
    english(T::screenCaptureRequired,
            "Screen Recording permission is required to capture the display. Grant it in System "
            "Settings → Privacy & Security → Screen Recording."),
    english(T::virtualDisplaysUnsupported,
            "Virtual displays aren’t supported on this Mac (the system virtual-display API is "
            "unavailable)."),
    english(T::identityCreateFailed, "Couldn’t create an identity for this Mac: "),
    english(T::identityKeychainUnreachable,
            "Couldn’t reach the keychain for this Mac’s identity — nothing was changed: "),
    english(T::identityCertificateFailed, "Couldn’t build this Mac’s identity certificate: "),
    english(T::identityItemNotAKey, "an item stored under this Mac’s identity label is not a key"),
    english(T::identityCertificateNotReadBack,
            "this Mac's certificate was stored but could not be read back"),
    english(T::identityNotCertificates,
            "the keychain returned something other than certificates for this Mac's identity name"),
    english(T::identityMissing, "the keychain returned no identity for this Mac’s certificate"),
    english(T::screenCaptureNeeded, "Orvane needs Screen Recording to capture your display."),
    english(T::openScreenCaptureSettings, "Grant Screen Recording…"),
    english(T::noDisplaySettingsProgram, "System Settings couldn’t be opened."),
    english(T::foldersRefused,
            "Orvane keeps its paired tablets, identity and settings only in Application Support "
            "folders that are yours alone; it reads nothing from this one: "),
}};

// The same sentences with the computer, the panel's tray, the desktop's display settings, its
// autostart and the X server where the Mac names its own.
constexpr std::array<PlatformWording, 27> linuxTable{{
    english(T::thisComputer, "This computer"),
    english(T::approveOnThisComputer,
            "Open the app on your tablet and approve it once on this computer."),
    english(T::startHereOrInTray, "Press Start here or in the tray."),
    english(T::alsoLivesInTray, "Orvane also lives in the tray on your desktop’s panel."),
    english(T::openAtLoginDetail, "Open Orvane in the tray when you sign in to this computer."),
    english(T::loginNeedsApproval, "Allow Orvane in your desktop’s autostart settings."),
    english(T::openLoginItems, "Open Autostart Settings…"),
    english(T::openDisplaySettings, "Open Desktop Display Settings…"),
    english(
        T::staysInDisplaySettings,
        "Monitor rotation, colour profile, night light, mirroring and refresh rate stay there."),
    {T::drawnSmallerBoth, "Drawn smaller to fit both computer screens.",
     "Verkleinert gezeichnet, damit beide Computer-Bildschirme passen.",
     "Se dibuja más pequeño para que quepan las dos pantallas del ordenador.",
     "Dessiné en plus petit pour afficher les deux écrans de l’ordinateur.",
     "Disegnato più piccolo per mostrare entrambi gli schermi del computer.",
     "Kleiner getekend zodat beide computerschermen passen."},
    {T::drawnSmallerAll, "Drawn smaller to fit all your computer screens.",
     "Verkleinert gezeichnet, damit alle deine Computer-Bildschirme passen.",
     "Se dibuja más pequeño para que quepan todas las pantallas de tu ordenador.",
     "Dessiné en plus petit pour afficher tous les écrans de votre ordinateur.",
     "Disegnato più piccolo per mostrare tutti gli schermi del tuo computer.",
     "Kleiner getekend zodat al je computerschermen passen."},
    {T::noTabletDrawing, "Your computer's screens. The tablet appears here when it connects.",
     "Die Bildschirme deines Computers. Das Tablet erscheint hier, sobald es sich verbindet.",
     "Las pantallas de tu ordenador. La tablet aparece aquí cuando se conecta.",
     "Les écrans de votre ordinateur. La tablette apparaît ici lorsqu’elle se connecte.",
     "Gli schermi del tuo computer. Il tablet compare qui quando si connette.",
     "De schermen van je computer. De tablet verschijnt hier zodra hij verbinding maakt."},
    english(T::limitedByThisComputer, "limited by this computer"),
    english(T::resumedAfterWake, "Streaming resumed after your computer woke."),
    english(
        T::screenCaptureRequired,
        "Screen capture is required to capture the display. Run Orvane on an X server that offers "
        "the DAMAGE and XFIXES extensions."),
    english(
        T::virtualDisplaysUnsupported,
        "Virtual displays aren’t supported on this computer (the display server can’t add one)."),
    english(T::identityCreateFailed, "Couldn’t create an identity for this computer: "),
    english(T::identityKeychainUnreachable,
            "Couldn’t reach the keychain for this computer’s identity — nothing was changed: "),
    english(T::identityCertificateFailed, "Couldn’t build this computer’s identity certificate: "),
    english(T::identityItemNotAKey,
            "an item stored under this computer’s identity label is not a key"),
    english(T::identityCertificateNotReadBack,
            "this computer's certificate was stored but could not be read back"),
    english(T::identityNotCertificates, "the keychain returned something other than certificates "
                                        "for this computer's identity name"),
    english(T::identityMissing,
            "the keychain returned no identity for this computer’s certificate"),
    // Capture is refused only where the X server lacks what it needs; the button opens the
    // desktop's privacy settings, as the Mac's opens its own.
    english(T::screenCaptureNeeded,
            "Orvane needs screen capture, which this X server does not offer, to capture your "
            "display."),
    english(T::openScreenCaptureSettings, "Open Privacy Settings…"),
    // Where the desktop has no display settings of its own and no RandR tool is installed.
    english(T::noDisplaySettingsProgram, "No display settings program found on this desktop."),
    // The folder's path and what is wrong with it follow, as the data folder check says it.
    english(T::foldersRefused,
            "Orvane keeps its paired tablets, identity and settings only in folders that are yours "
            "alone; it reads nothing from this one: "),
}};

// Each table lists every key in declaration order, so a key is its own index.
constexpr bool inKeyOrder(const std::array<PlatformWording, 27>& table) {
    // Compares each row's key with its position. A row left out, doubled or moved puts some key at
    // the wrong index, and the first such row ends the check with false.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (static_cast<std::size_t>(table[i].key) != i) {
            return false;
        }
    }
    // Ties the table's length to the last key: foldersRefused has to be number 26 for the 27 rows.
    // A new key belongs before it; if one is added after it, this line must name the new last key,
    // or the check would not notice that its row is absent.
    return static_cast<std::size_t>(T::foldersRefused) + 1 == table.size();
}
// Both tables are compiled and checked on every target, so a mistake in the Mac rows also stops a
// Linux build. The unchecked indexing in the two lookups below depends on this: with a row out of
// place they would return the sentence of another key.
static_assert(inKeyOrder(macTable) && inKeyOrder(linuxTable));

} // namespace

// Available on every target, as is the Linux table, so both sets of sentences can be read in one
// build. The span points into a constant with static lifetime and stays valid for the whole run.
std::span<const PlatformWording> macWordings() {
    return macTable;
}

std::span<const PlatformWording> linuxWordings() {
    return linuxTable;
}

// The choice is made when compiling, not at run time: Apple targets get the Mac table and all
// others the Linux one. Both lookups go through here, so they cannot disagree about the platform.
std::span<const PlatformWording> platformWordings() {
#if defined(__APPLE__)
    return macTable;
#else
    return linuxTable;
#endif
}

// Returns the English sentence, whatever the user's language. The view refers to a string literal,
// so callers may keep it without copying.
std::string_view platformText(PlatformText key) {
    return platformWordings()[static_cast<std::size_t>(key)].en;
}

std::string_view platformText(PlatformText key, std::string_view languageCode) {
    // The key must be a declared one; a number cast to PlatformText from outside the range would
    // index past the table.
    const PlatformWording& wording = platformWordings()[static_cast<std::size_t>(key)];
    // Stays empty when no branch matches, so an unknown language and a missing translation end in
    // the same fallback.
    std::string_view translated;
    // Codes are matched exactly and in lower case: "de" finds the German text, while "de-AT" or
    // "DE" gets English. A caller with a full locale name has to cut it down to the two letters
    // first. A further language needs its own branch here as well as its column in the rows.
    if (languageCode == "de") {
        translated = wording.de;
    } else if (languageCode == "es") {
        translated = wording.es;
    } else if (languageCode == "fr") {
        translated = wording.fr;
    } else if (languageCode == "it") {
        translated = wording.it;
    } else if (languageCode == "nl") {
        translated = wording.nl;
    }
    // For "de", drawnSmallerBoth returns its German sentence, but thisComputer has an empty German
    // column and returns the English one. "en" has no branch and arrives here with an empty text
    // too. The result is thus empty only if the English text itself is.
    return translated.empty() ? wording.en : translated;
}

} // namespace orvane::platform
