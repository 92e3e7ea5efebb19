/*
 * Picks a stored translation by language code and falls back to the English text passed in. For
 * the desktop, the environment yields a locale identifier, which is cut to its language part and
 * looked up in the given table. Table keys must be lower-case codes without a region, because the
 * lookup normalises the requested identifier but not the keys.
 */
#include "Orvane/shared/Translations.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace orvane {

TranslationTable
makeTranslationTable(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    TranslationTable table;
    for (const auto& [code, text] : pairs) {
        // With a repeated code the first pair stays, since emplace leaves an existing key alone.
        table.emplace(std::string(code), std::string(text));
    }
    return table;
}

std::string languageCodeOfIdentifier(std::string_view identifier) {
    std::string code(identifier.substr(0, identifier.find_first_of("-_")));
    // tolower is undefined for negative values other than EOF, so each byte is taken as unsigned
    // char first.
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return code;
}

std::string preferredLanguageCode(std::string_view firstPreferredIdentifier) {
    const auto code = languageCodeOfIdentifier(firstPreferredIdentifier);
    // The code is empty for an empty identifier and for one that starts with a separator, such as
    // "_DE".
    return code.empty() ? std::string("en") : code;
}

std::string translatedText(const TranslationTable& table, std::string_view english,
                           std::string_view languageCode) {
    if (const auto found = table.find(languageCodeOfIdentifier(languageCode));
        found != table.end()) {
        return found->second;
    }
    return std::string(english);
}

std::string systemPreferredLanguage() {
    std::string_view identifier;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        identifier = list;
        // With "pt:fr" only "pt" is kept, so a table without Portuguese gives English even if it
        // has French.
        identifier = identifier.substr(0, identifier.find(':'));
    } else {
        // The order is the precedence, and a variable set to an empty string counts as unset, so
        // the search goes on.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (const char* value = std::getenv(name); value && *value) {
                identifier = value;
                break;
            }
        }
    }
    // A locale's codeset and modifier ("de_CH.UTF-8@euro") say nothing of the language.
    identifier = identifier.substr(0, identifier.find_first_of(".@"));
    // "C" and "POSIX" name no language.
    if (identifier == "C" || identifier == "POSIX") {
        // Also reached for "C.UTF-8", whose codeset is already cut off; preferredLanguageCode
        // turns the empty result into "en".
        return {};
    }
    return std::string(identifier);
}

// With only LANG set, to "de_CH.UTF-8", the steps give "de_CH", then "de", then the table's German
// text.
std::string translatedForDesktop(const TranslationTable& table, std::string_view english) {
    return translatedText(table, english, preferredLanguageCode(systemPreferredLanguage()));
}

namespace Translations {

const TranslationTable& notConfirmed() {
    static const TranslationTable table = makeTranslationTable({
        {"de", "Tablet-Unterstützung nicht bestätigt; aktualisiere die Tablet-App"},
        {"es", "Compatibilidad de la tablet sin confirmar; actualiza la app de la tablet"},
        {"fr", "Prise en charge de la tablette non confirmée ; mettez à jour l’app de la tablette"},
        {"it", "Supporto del tablet non confermato; aggiorna l’app del tablet"},
        {"nl", "Tabletondersteuning niet bevestigd; werk de tablet-app bij"},
    });
    return table;
}

const TranslationTable& encoderHang() {
    static const TranslationTable table = makeTranslationTable({
        {"de", "Der Video-Encoder reagiert nicht mehr; starte Orvane neu"},
        {"es", "El codificador de vídeo dejó de responder; reinicia Orvane"},
        {"fr", "L’encodeur vidéo ne répond plus ; redémarrez Orvane"},
        {"it", "Il codificatore video non risponde più; riavvia Orvane"},
        {"nl", "De video-encoder reageert niet meer; start Orvane opnieuw"},
    });
    return table;
}

const TranslationTable& restartTitle() {
    static const TranslationTable table = makeTranslationTable({
        {"de", "Orvane neu starten"},
        {"es", "Reiniciar Orvane"},
        {"fr", "Redémarrer Orvane"},
        {"it", "Riavvia Orvane"},
        {"nl", "Orvane opnieuw starten"},
    });
    return table;
}

} // namespace Translations
} // namespace orvane
