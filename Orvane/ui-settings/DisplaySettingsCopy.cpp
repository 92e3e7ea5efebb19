/*
 * Holds the wording of the display-settings window and turns it into text ready to show. Copies
 * fall into three enum families, each with an array of its values, a text() overload giving the
 * source wording and a reverse lookup that scans the array comparing against text(). Guidance and
 * arrangement copies also have translation tables for five languages, which localized() consults
 * with the source wording as its base. Wording that differs by computer comes from the platform's
 * words instead of a literal. Format copies keep their placeholders through all of this, so
 * formatCopy has to run last, on the wording already chosen.
 */
#include "Orvane/ui-settings/DisplaySettingsCopy.hpp"

#include "Orvane/shared/Translations.hpp"
#include "Platform/system/PlatformWords.hpp"

#include <charconv>
#include <map>

namespace orvane {

namespace {

// Finds the copy whose source wording equals `wanted` byte for byte, trying the array in order so
// that the first match wins. Format copies match with their placeholders in place: "Looks like %d
// × %d" is found, "Looks like 1280 × 800" is not. Translated wording is not compared. The call to
// text() picks the overload from the element type, so one template serves the three families.
template <class Copy, std::size_t n>
std::optional<Copy> fromText(const std::array<Copy, n>& all, std::string_view wanted) {
    for (Copy copy : all) {
        if (text(copy) == wanted) {
            return copy;
        }
    }
    // Unknown wording is an ordinary outcome for the caller to handle, so no copy is substituted
    // for it.
    return std::nullopt;
}

} // namespace

// The array is what the reverse lookup searches, so a value left out of it still has its wording
// through text() but can't be found from that wording. The reference stays valid for the whole
// run, because the array is static.
const std::array<DisplaySettingsCopy, 36>& allDisplaySettingsCopies() {
    using C = DisplaySettingsCopy;
    // The size has to agree with the list and with the return type. One entry too many does not
    // compile, but one too few does: the missing slot is filled with the enum's zero value, which
    // then appears as an extra entry.
    static constexpr std::array<DisplaySettingsCopy, 36> all{
        C::windowTitle,
        C::rememberedForThisTablet,
        C::connectionUSB,
        C::connectionWiFi,
        C::hintDragToMatch,
        C::hintDragging,
        C::hintTwoScreensDrag,
        C::hintTwoScreensDrawnSmaller,
        C::rotationTitle,
        C::rotationSubtitle,
        C::rotationStandard,
        C::rotation90,
        C::rotation180,
        C::rotation270,
        C::landscape,
        C::portraitTurnedRight,
        C::landscapeUpsideDown,
        C::portraitTurnedLeft,
        C::textSizeTitle,
        C::automatic,
        C::largerText,
        C::moreSpace,
        C::automaticLooksLikeFormat,
        C::looksLikeFormat,
        C::looksLikeWithScaleFormat,
        C::resolutionTitle,
        C::resolutionSubtitle,
        C::automaticSizeFormat,
        C::sizeFormat,
        C::openMacOSDisplaySettings,
        C::staysInMacOSDisplaySettings,
        C::tabletAccessibilityLabel,
        C::tabletAccessibilityValueRightOf,
        C::tabletAccessibilityValueLeftOf,
        C::tabletAccessibilityValueAbove,
        C::tabletAccessibilityValueBelow,
    };
    return all;
}

// The guidance family has its own array, and its values need an entry in three places to be
// complete: here for the reverse lookup, in text() for the source wording, and in the guidance
// table for translations.
const std::array<DisplaySettingsGuidance, 6>& allDisplaySettingsGuidance() {
    using C = DisplaySettingsGuidance;
    static constexpr std::array<DisplaySettingsGuidance, 6> all{
        C::updateTablet,   C::hardToRead,      C::couldNotApply,
        C::noTabletHeader, C::noTabletDrawing, C::noTabletNote,
    };
    return all;
}

// Kept apart from the tablet's copies although some wording is the same in both: "Right of %@,
// %d%% down" belongs to one value in each family. Separate arrays let each reverse lookup return
// the value of its own type without ambiguity.
const std::array<DisplaySettingsArrangement, 18>& allDisplaySettingsArrangement() {
    using C = DisplaySettingsArrangement;
    static constexpr std::array<DisplaySettingsArrangement, 18> all{
        C::dragTabletOrScreen,
        C::draggingScreen,
        C::movedFormat,
        C::undo,
        C::tryAgain,
        C::mainScreen,
        C::mirrored,
        C::moveToSide,
        C::aboveFormat,
        C::belowFormat,
        C::leftOfFormat,
        C::rightOfFormat,
        C::screenRightOfFormat,
        C::screenLeftOfFormat,
        C::screenAboveFormat,
        C::screenBelowFormat,
        C::drawnSmaller,
        C::drawnSmallerAll,
    };
    return all;
}

// Gives the source wording, not a translation. Format copies come back unfilled, with a percent
// sign still written as "%%", so they need formatCopy before they are shown. The literals outlive
// any view of them, and hold UTF-8 characters such as "°" and "×", so a view's size counts bytes
// rather than visible characters.
std::string_view text(DisplaySettingsCopy copy) {
    using C = DisplaySettingsCopy;
    // There is no default case, so a compiler that checks switches over enums can point out a
    // value that was added without wording.
    switch (copy) {
    case C::windowTitle:
        return "Display Settings";
    case C::rememberedForThisTablet:
        return "Remembered for this tablet";
    case C::connectionUSB:
        return "USB";
    case C::connectionWiFi:
        return "Wi-Fi";
    case C::hintDragToMatch:
        return "Drag the tablet to match where it sits on your desk.";
    case C::hintDragging:
        return "Dragging: the tablet snaps to an edge and can stop anywhere along it.";
    case C::hintTwoScreensDrag:
        return "Drag the tablet next to any of your screens.";
    // Shares its platform wording with the arrangement family's drawnSmaller, so a change to that
    // platform text shows up in both.
    case C::hintTwoScreensDrawnSmaller:
        return platform::platformText(platform::PlatformText::drawnSmallerBoth);
    case C::rotationTitle:
        return "Rotation";
    case C::rotationSubtitle:
        return "Which way the tablet stands.";
    case C::rotationStandard:
        return "Standard";
    case C::rotation90:
        return "90°";
    case C::rotation180:
        return "180°";
    case C::rotation270:
        return "270°";
    case C::landscape:
        return "Landscape";
    case C::portraitTurnedRight:
        return "Portrait, turned right";
    case C::landscapeUpsideDown:
        return "Landscape, upside down";
    case C::portraitTurnedLeft:
        return "Portrait, turned left";
    case C::textSizeTitle:
        return "Text size";
    case C::automatic:
        return "Automatic";
    case C::largerText:
        return "Larger text";
    case C::moreSpace:
        return "More space";
    // Takes two integers, in the order they are to be read. The dot and the multiplication sign
    // are part of the wording and are copied through unchanged.
    case C::automaticLooksLikeFormat:
        return "Automatic · looks like %d × %d";
    case C::looksLikeFormat:
        return "Looks like %d × %d";
    // Takes two integers and then a double. 1280, 800 and 1.5 give "Looks like 1280 × 800 ·
    // 1.50×". The last argument has to be held as a double: an integer 2 in that place would leave
    // the number out.
    case C::looksLikeWithScaleFormat:
        return "Looks like %d × %d · %.2f×";
    case C::resolutionTitle:
        return "Resolution";
    case C::resolutionSubtitle:
        return "How many pixels go to the tablet.";
    case C::automaticSizeFormat:
        return "Automatic · %d × %d";
    case C::sizeFormat:
        return "%d × %d";
    case C::openMacOSDisplaySettings:
        return platform::platformText(platform::PlatformText::openDisplaySettings);
    case C::staysInMacOSDisplaySettings:
        return platform::platformText(platform::PlatformText::staysInDisplaySettings);
    case C::tabletAccessibilityLabel:
        return "Tablet";
    // The four position values take a name and then a whole percentage. Beside a screen the place
    // along the edge is read downwards, above or below it is read across, hence "down" and
    // "across". A name "Studio" and 25 give "Right of Studio, 25% down".
    case C::tabletAccessibilityValueRightOf:
        return "Right of %@, %d%% down";
    case C::tabletAccessibilityValueLeftOf:
        return "Left of %@, %d%% down";
    case C::tabletAccessibilityValueAbove:
        return "Above %@, %d%% across";
    case C::tabletAccessibilityValueBelow:
        return "Below %@, %d%% across";
    }
    // Reached only by a value outside the enumerators, such as one cast from a number. It yields
    // an empty view, not an error.
    return {};
}

// Source wording of the guidance family. It is also what lookUp hands to the translation step, so
// editing a sentence here calls for checking the five translations of it in the guidance table.
std::string_view text(DisplaySettingsGuidance copy) {
    using C = DisplaySettingsGuidance;
    switch (copy) {
    case C::updateTablet:
        return "Update Orvane on your tablet to rotate the screen.";
    case C::hardToRead:
        return "Text may be hard to read at this size.";
    case C::couldNotApply:
        return "This setting couldn't be applied. Showing what is in use now.";
    case C::noTabletHeader:
        return "No tablet connected";
    // Comes from the platform's words, and its table is built from the same key, so the source
    // wording and its translations stay together.
    case C::noTabletDrawing:
        return platform::platformText(platform::PlatformText::noTabletDrawing);
    case C::noTabletNote:
        return "Each tablet keeps its own rotation, text size, resolution and position, and gets "
               "them back when it connects.";
    }
    return {};
}

// Source wording of the arrangement family. The formats differ in what they need: movedFormat and
// the four short side formats take only a name, while the four screen formats take a name and a
// whole percentage.
std::string_view text(DisplaySettingsArrangement copy) {
    using C = DisplaySettingsArrangement;
    switch (copy) {
    case C::dragTabletOrScreen:
        return "Drag the tablet or a screen to match your desk.";
    case C::draggingScreen:
        return "Dragging: the screen snaps to an edge of another screen.";
    case C::movedFormat:
        return "Moved %@.";
    case C::undo:
        return "Undo";
    case C::tryAgain:
        return "Another change is still being applied. Try again in a moment.";
    case C::mainScreen:
        return "Main screen";
    case C::mirrored:
        return "Mirrored";
    case C::moveToSide:
        return "Move to side";
    // The short side formats name a side without a place along it. They are separate from the
    // longer ones below because formatCopy can't drop a part of a sentence: a missing percentage
    // would leave "Above Studio, % across".
    case C::aboveFormat:
        return "Above %@";
    case C::belowFormat:
        return "Below %@";
    case C::leftOfFormat:
        return "Left of %@";
    case C::rightOfFormat:
        return "Right of %@";
    case C::screenRightOfFormat:
        return "Right of %@, %d%% down";
    case C::screenLeftOfFormat:
        return "Left of %@, %d%% down";
    case C::screenAboveFormat:
        return "Above %@, %d%% across";
    case C::screenBelowFormat:
        return "Below %@, %d%% across";
    // The two platform texts are distinct keys, drawnSmallerBoth and drawnSmallerAll, and each is
    // paired with the same key in the arrangement table. Changing the key in one place only would
    // make the translations say something else than the source wording.
    case C::drawnSmaller:
        return platform::platformText(platform::PlatformText::drawnSmallerBoth);
    case C::drawnSmallerAll:
        return platform::platformText(platform::PlatformText::drawnSmallerAll);
    }
    return {};
}

// Expects the unfilled, untranslated wording exactly as text() gives it, with case and punctuation
// included. "Wi-Fi" finds connectionWiFi, "wi-fi" finds nothing.
std::optional<DisplaySettingsCopy> displaySettingsCopyFromText(std::string_view wanted) {
    return fromText(allDisplaySettingsCopies(), wanted);
}

// Searches the guidance family alone, so wording from the other two families gives no result
// unless a guidance copy has the same text.
std::optional<DisplaySettingsGuidance> displaySettingsGuidanceFromText(std::string_view wanted) {
    return fromText(allDisplaySettingsGuidance(), wanted);
}

// For wording shared with the tablet's copies, such as "Left of %@, %d%% down", this returns the
// arrangement value; displaySettingsCopyFromText returns the tablet's value for the same input.
std::optional<DisplaySettingsArrangement>
displaySettingsArrangementFromText(std::string_view wanted) {
    return fromText(allDisplaySettingsArrangement(), wanted);
}

namespace {

// The translations of a text that names the computer, from the platform's words.
TranslationTable platformTranslations(platform::PlatformText key) {
    using platform::platformText;
    // The languages are the same five as in the handwritten tables below. A language added there
    // has to be added here too, or the copies that name the computer would lack it.
    return makeTranslationTable({
        {"de", platformText(key, "de")},
        {"es", platformText(key, "es")},
        {"fr", platformText(key, "fr")},
        {"it", platformText(key, "it")},
        {"nl", platformText(key, "nl")},
    });
}

// Built once, on first use.
const std::map<DisplaySettingsGuidance, TranslationTable>& translations(DisplaySettingsGuidance) {
    using C = DisplaySettingsGuidance;
    // The parameter carries no name because only its type matters: it selects this table over the
    // arrangement one. English has no entry, since the source wording already is English and is
    // passed separately at lookup.
    static const std::map<C, TranslationTable> tables{
        {C::updateTablet,
         makeTranslationTable({
             {"de", "Aktualisiere Orvane auf deinem Tablet, um den Bildschirm zu drehen."},
             {"es", "Actualiza Orvane en tu tablet para girar la pantalla."},
             {"fr", "Mettez à jour Orvane sur votre tablette pour faire pivoter l’écran."},
             {"it", "Aggiorna Orvane sul tuo tablet per ruotare lo schermo."},
             {"nl", "Werk Orvane bij op je tablet om het scherm te draaien."},
         })},
        {C::hardToRead,
         makeTranslationTable({
             {"de", "Text ist in dieser Größe eventuell schwer lesbar."},
             {"es", "El texto puede ser difícil de leer con este tamaño."},
             {"fr", "Le texte peut être difficile à lire à cette taille."},
             {"it", "Il testo potrebbe essere difficile da leggere a questa dimensione."},
             {"nl", "Tekst kan op dit formaat moeilijk leesbaar zijn."},
         })},
        {C::couldNotApply,
         makeTranslationTable({
             {"de", "Diese Einstellung konnte nicht angewendet werden. Angezeigt wird, was jetzt "
                    "verwendet wird."},
             {"es", "No se pudo aplicar este ajuste. Se muestra lo que se usa ahora."},
             {"fr", "Ce réglage n’a pas pu être appliqué. Voici ce qui est utilisé maintenant."},
             {"it", "Non è stato possibile applicare questa impostazione. Viene mostrato ciò che è "
                    "in uso ora."},
             {"nl", "Deze instelling kon niet worden toegepast. Je ziet wat nu in gebruik is."},
         })},
        {C::noTabletHeader, makeTranslationTable({
                                {"de", "Kein Tablet verbunden"},
                                {"es", "No hay ninguna tablet conectada"},
                                {"fr", "Aucune tablette connectée"},
                                {"it", "Nessun tablet connesso"},
                                {"nl", "Geen tablet verbonden"},
                            })},
        {C::noTabletDrawing, platformTranslations(platform::PlatformText::noTabletDrawing)},
        {C::noTabletNote,
         makeTranslationTable({
             {"de", "Jedes Tablet behält seine eigene Drehung, Textgröße, Auflösung und Position "
                    "und bekommt sie beim Verbinden zurück."},
             {"es", "Cada tablet conserva su propia rotación, tamaño de texto, resolución y "
                    "posición, y los recupera al conectarse."},
             {"fr", "Chaque tablette garde sa propre rotation, taille du texte, résolution et "
                    "position, et les retrouve lorsqu’elle se connecte."},
             {"it", "Ogni tablet mantiene la propria rotazione, dimensione del testo, risoluzione "
                    "e posizione, e le ritrova quando si connette."},
             {"nl", "Elke tablet houdt zijn eigen draaiing, tekstgrootte, resolutie en positie, en "
                    "krijgt ze terug zodra hij verbinding maakt."},
         })},
    };
    return tables;
}

// Built once, on first use.
const std::map<DisplaySettingsArrangement, TranslationTable>&
translations(DisplaySettingsArrangement) {
    using C = DisplaySettingsArrangement;
    // Translations of formats have to keep the placeholders of the source, in the same kinds and
    // the same order, because formatCopy hands out arguments by position. A language may move
    // words around them, as "%@ verschoben." does with "Moved %@.", but could not put the
    // percentage before the name. A literal percent sign stays doubled here as well.
    static const std::map<C, TranslationTable> tables{
        {C::dragTabletOrScreen,
         makeTranslationTable({
             {"de",
              "Ziehe das Tablet oder einen Bildschirm so, wie sie auf deinem Schreibtisch stehen."},
             {"es", "Arrastra la tablet o una pantalla según cómo estén en tu escritorio."},
             {"fr", "Faites glisser la tablette ou un écran pour reproduire votre bureau."},
             {"it", "Trascina il tablet o uno schermo come sono sulla tua scrivania."},
             {"nl", "Sleep de tablet of een scherm zoals ze op je bureau staan."},
         })},
        {C::draggingScreen,
         makeTranslationTable({
             {"de",
              "Beim Ziehen rastet der Bildschirm an der Kante eines anderen Bildschirms ein."},
             {"es", "Al arrastrar, la pantalla se ajusta al borde de otra pantalla."},
             {"fr", "Pendant le déplacement, l’écran s’aligne sur le bord d’un autre écran."},
             {"it",
              "Durante il trascinamento, lo schermo si aggancia al bordo di un altro schermo."},
             {"nl", "Tijdens het slepen klikt het scherm vast aan de rand van een ander scherm."},
         })},
        {C::movedFormat, makeTranslationTable({
                             {"de", "%@ verschoben."},
                             {"es", "Se ha movido %@."},
                             {"fr", "Écran déplacé : %@."},
                             {"it", "Schermo spostato: %@."},
                             {"nl", "%@ verplaatst."},
                         })},
        {C::undo, makeTranslationTable({
                      {"de", "Widerrufen"},
                      {"es", "Deshacer"},
                      {"fr", "Annuler"},
                      {"it", "Annulla"},
                      {"nl", "Herstel"},
                  })},
        {C::tryAgain,
         makeTranslationTable({
             {"de", "Eine andere Änderung wird noch angewendet. Versuche es gleich noch einmal."},
             {"es", "Todavía se está aplicando otro cambio. Inténtalo de nuevo en un momento."},
             {"fr", "Une autre modification est en cours. Réessayez dans un instant."},
             {"it", "Un’altra modifica è ancora in corso. Riprova tra un momento."},
             {"nl", "Er wordt nog een andere wijziging toegepast. Probeer het zo opnieuw."},
         })},
        {C::mainScreen, makeTranslationTable({
                            {"de", "Hauptbildschirm"},
                            {"es", "Pantalla principal"},
                            {"fr", "Écran principal"},
                            {"it", "Schermo principale"},
                            {"nl", "Hoofdscherm"},
                        })},
        {C::mirrored, makeTranslationTable({
                          {"de", "Gespiegelt"},
                          {"es", "Duplicada"},
                          {"fr", "Recopie vidéo"},
                          {"it", "Duplicato"},
                          {"nl", "Gespiegeld"},
                      })},
        {C::moveToSide, makeTranslationTable({
                            {"de", "Neben einen Bildschirm setzen"},
                            {"es", "Colocar junto a una pantalla"},
                            {"fr", "Placer à côté d’un écran"},
                            {"it", "Posiziona accanto a uno schermo"},
                            {"nl", "Naast een scherm zetten"},
                        })},
        {C::aboveFormat, makeTranslationTable({
                             {"de", "Über %@"},
                             {"es", "Encima de %@"},
                             {"fr", "Au-dessus de %@"},
                             {"it", "Sopra %@"},
                             {"nl", "Boven %@"},
                         })},
        {C::belowFormat, makeTranslationTable({
                             {"de", "Unter %@"},
                             {"es", "Debajo de %@"},
                             {"fr", "En dessous de %@"},
                             {"it", "Sotto %@"},
                             {"nl", "Onder %@"},
                         })},
        {C::leftOfFormat, makeTranslationTable({
                              {"de", "Links von %@"},
                              {"es", "A la izquierda de %@"},
                              {"fr", "À gauche de %@"},
                              {"it", "A sinistra di %@"},
                              {"nl", "Links van %@"},
                          })},
        {C::rightOfFormat, makeTranslationTable({
                               {"de", "Rechts von %@"},
                               {"es", "A la derecha de %@"},
                               {"fr", "À droite de %@"},
                               {"it", "A destra di %@"},
                               {"nl", "Rechts van %@"},
                           })},
        {C::screenRightOfFormat, makeTranslationTable({
                                     {"de", "Rechts von %@, %d%% von oben"},
                                     {"es", "A la derecha de %@, %d%% desde arriba"},
                                     {"fr", "À droite de %@, à %d%% depuis le haut"},
                                     {"it", "A destra di %@, al %d%% dall’alto"},
                                     {"nl", "Rechts van %@, %d%% vanaf boven"},
                                 })},
        {C::screenLeftOfFormat, makeTranslationTable({
                                    {"de", "Links von %@, %d%% von oben"},
                                    {"es", "A la izquierda de %@, %d%% desde arriba"},
                                    {"fr", "À gauche de %@, à %d%% depuis le haut"},
                                    {"it", "A sinistra di %@, al %d%% dall’alto"},
                                    {"nl", "Links van %@, %d%% vanaf boven"},
                                })},
        {C::screenAboveFormat, makeTranslationTable({
                                   {"de", "Über %@, %d%% von links"},
                                   {"es", "Encima de %@, %d%% desde la izquierda"},
                                   {"fr", "Au-dessus de %@, à %d%% depuis la gauche"},
                                   {"it", "Sopra %@, al %d%% da sinistra"},
                                   {"nl", "Boven %@, %d%% vanaf links"},
                               })},
        {C::screenBelowFormat, makeTranslationTable({
                                   {"de", "Unter %@, %d%% von links"},
                                   {"es", "Debajo de %@, %d%% desde la izquierda"},
                                   {"fr", "En dessous de %@, à %d%% depuis la gauche"},
                                   {"it", "Sotto %@, al %d%% da sinistra"},
                                   {"nl", "Onder %@, %d%% vanaf links"},
                               })},
        {C::drawnSmaller, platformTranslations(platform::PlatformText::drawnSmallerBoth)},
        {C::drawnSmallerAll, platformTranslations(platform::PlatformText::drawnSmallerAll)},
    };
    return tables;
}

// The copy is used twice: its type chooses the table through overload resolution, and its value is
// the key within that table. Another enum family needs only its own translations() and text()
// overloads, the former declared before this template.
template <class Copy> std::string lookUp(Copy copy, std::string_view languageIdentifier) {
    const auto& tables = translations(copy);
    const auto found = tables.find(copy);
    // A copy without a table entry is shown in its source wording, so a forgotten translation
    // leaves readable text rather than an empty label. Each guidance and arrangement copy has an
    // entry at present.
    if (found == tables.end()) {
        return std::string(text(copy));
    }
    return translatedText(found->second, text(copy), languageIdentifier);
}

} // namespace

// A front for lookUp, which stays private to this source. Guidance wording has no placeholders in
// its literals, so a result drawn from them can be shown directly.
std::string localized(DisplaySettingsGuidance copy, std::string_view languageIdentifier) {
    return lookUp(copy, languageIdentifier);
}

// Choose the language first and fill the placeholders afterwards. For movedFormat the German entry
// is "%@ verschoben.", which formatCopy turns into "Studio verschoben." for the name "Studio".
std::string localized(DisplaySettingsArrangement copy, std::string_view languageIdentifier) {
    return lookUp(copy, languageIdentifier);
}

// Fills the placeholders from left to right in one pass, each taking the next argument: "%@" a
// string, "%d" a 64-bit integer, "%.2f" a double, while "%%" takes none. Too few arguments or one
// of the wrong kind leaves the place empty, and surplus arguments are ignored. Filled-in text is
// not scanned again, so a screen named "50%d" appears as it is.
std::string formatCopy(std::string_view format, const std::vector<CopyArgument>& arguments) {
    std::string out;
    std::size_t next = 0;
    // Hands out the next argument and moves on, or gives null once they run out. The pointer
    // refers into the caller's vector, which is not changed during the call.
    auto take = [&]() -> const CopyArgument* {
        return next < arguments.size() ? &arguments[next++] : nullptr;
    };
    // Works on bytes, which is sound for UTF-8: no byte of a multi-byte character such as "×"
    // equals the percent sign. Each branch below skips what follows the sign, and the loop's own
    // step skips the sign itself.
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A percent sign at the very end has nothing after it to form a placeholder, so it is
        // copied like an ordinary character and "50%" stays "50%".
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        const std::string_view rest = format.substr(i + 1);
        if (rest.starts_with("%")) {
            out += '%';
            i += 1;
        } else if (rest.starts_with("@")) {
            if (const CopyArgument* argument = take()) {
                // The argument counts as used even when its kind doesn't fit, so the placeholders
                // after it still receive their own. With "%@, %d" and the arguments 7 and 25, the
                // result is ", 25".
                if (const auto* value = std::get_if<std::string>(argument)) {
                    out += *value;
                }
            }
            i += 1;
        } else if (rest.starts_with("d")) {
            if (const CopyArgument* argument = take()) {
                // Only the 64-bit integer alternative is accepted; a double here is neither
                // rounded nor printed. Digits come out without grouping, so 2560 stays "2560" in
                // each language.
                if (const auto* value = std::get_if<std::int64_t>(argument)) {
                    out += std::to_string(*value);
                }
            }
            i += 1;
        } else if (rest.starts_with(".2f")) {
            if (const CopyArgument* argument = take()) {
                if (const auto* number = std::get_if<double>(argument)) {
                    // A full stop whatever the user's locale: printf would follow LC_NUMERIC,
                    // which the application takes from the environment ("2,50×" in German).
                    // Room for the largest double written out in full.
                    char buffer[320];
                    // The largest double has 309 digits before the point; with the point, two
                    // decimals and a minus sign that makes 313 characters, within the 320
                    // available. The conversion can't run out of room, which is why its error code
                    // is not examined. Rounding follows the stored binary value: 1.333 gives
                    // "1.33", and 1.005, held as slightly less, gives "1.00".
                    const auto written = std::to_chars(buffer, buffer + sizeof buffer, *number,
                                                       std::chars_format::fixed, 2);
                    // The conversion writes no terminating zero, so the returned end pointer is
                    // what marks how much of the buffer is text.
                    out.append(buffer, written.ptr);
                }
            }
            // Skips ".2f", three characters where the other placeholders have one. Other
            // precisions are not recognised: "%.1f" falls to the last branch and is printed as
            // written.
            i += 3;
        } else {
            // An unknown placeholder keeps its percent sign and takes no argument. The index is
            // left alone, so the characters after the sign are copied by the next rounds: "100%
            // done" passes through unchanged.
            out += '%';
        }
    }
    return out;
}

} // namespace orvane
