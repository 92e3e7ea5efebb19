#pragma once

// The program's few translated texts. The interface is English; a handful of texts have German,
// Spanish, French, Italian and Dutch versions, chosen by the language code of the user's first
// preferred language. Every other language gets the English text.

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

// Language code → text.
using TranslationTable = std::map<std::string, std::string, std::less<>>;

// The five (code, text) pairs of a table: de, es, fr, it, nl.
TranslationTable
makeTranslationTable(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// The language part of a locale identifier, lower-cased: the part before the first "-" or "_"
// ("de-CH" → "de", "pt_BR" → "pt"), or the whole identifier when it has neither.
std::string languageCodeOfIdentifier(std::string_view identifier);

// The language code of the user's first preferred language, given its identifier as the desktop
// names it; "en" when there is none.
std::string preferredLanguageCode(std::string_view firstPreferredIdentifier);

// The table's text for `languageCode` (any identifier; its language part is taken), the English
// text when the table has none.
std::string translatedText(const TranslationTable& table, std::string_view english,
                           std::string_view languageCode);

// The identifier of the user's first preferred language on this desktop: the first entry of
// LANGUAGE, else LC_ALL, LC_MESSAGES or LANG, without codeset or modifier; empty when none is
// set or it names no language ("C", "POSIX"). Read anew at each call.
std::string systemPreferredLanguage();

// translatedText for the desktop's preferred language now.
std::string translatedForDesktop(const TranslationTable& table, std::string_view english);

namespace Translations {
inline constexpr std::string_view notConfirmedEnglish =
    "Tablet support not confirmed; update the tablet app";
inline constexpr std::string_view encoderHangEnglish =
    "The video encoder stopped responding; restart Orvane";
inline constexpr std::string_view restartTitleEnglish = "Restart Orvane";

// Built once, on first use; safe from any thread.
const TranslationTable& notConfirmed();
const TranslationTable& encoderHang();
const TranslationTable& restartTitle();
} // namespace Translations

} // namespace orvane
