/*
 * Checks and rewrites UTF-8 names one grapheme at a time. Both paths convert the text to UTF-16
 * first, then walk it through forEachGrapheme, whose callback returns false to stop early. The
 * check rejects a name at its first excess; the rewrite drops or replaces code points and cuts the
 * end instead, so it also gives a result for names that fail the check.
 */
#include "Orvane/shared/DeviceName.hpp"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace orvane {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    // Invalid sequences become U+FFFD.
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::unique_ptr<icu::BreakIterator> graphemes(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator) {
        return nullptr;
    }
    // The iterator refers to this string instead of copying it, so the string must outlive the
    // iterator unchanged.
    iterator->setText(text);
    return iterator;
}

// Calls `each(start, end)` for each grapheme of `text`, in order, until it answers false. Without
// a break iterator each code point counts as a grapheme.
template <typename Each> void forEachGrapheme(const icu::UnicodeString& text, Each each) {
    const auto iterator = graphemes(text);
    if (!iterator) {
        for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1)) {
            if (!each(at, text.moveIndex32(at, 1))) {
                return;
            }
        }
        return;
    }
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
         start = end, end = iterator->next()) {
        if (!each(start, end)) {
            return;
        }
    }
}

bool breaksLine(UChar32 c) {
    const auto type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isTypographicDoubleQuote(UChar32 c) {
    // “ ” „ ‟ and the fullwidth quotation mark.
    return (c >= 0x201C && c <= 0x201F) || c == 0xFF02;
}

} // namespace

bool nameFits(std::string_view text, std::size_t maxGraphemes, std::size_t maxBytes) {
    if (text.empty() || text.size() > maxBytes) {
        return false;
    }
    const icu::UnicodeString source = fromUtf8(text);
    std::size_t count = 0;
    bool fits = true;
    forEachGrapheme(source, [&](int32_t start, int32_t end) {
        ++count;
        // The current grapheme is already counted, and one failure ends the walk: a base with 30
        // marks (31 code points) passes, with 31 marks it fails.
        fits = count <= maxGraphemes &&
               static_cast<std::size_t>(source.countChar32(start, end - start)) <=
                   maxCodePointsPerGrapheme;
        return fits;
    });
    return fits;
}

std::string shownName(std::string_view name) {
    const icu::UnicodeString source = fromUtf8(name);
    icu::UnicodeString shown;
    std::size_t count = 0;
    bool pendingSpace = false;
    forEachGrapheme(source, [&](int32_t start, int32_t end) {
        icu::UnicodeString grapheme;
        std::size_t kept = 0;
        bool breaks = false;
        for (int32_t at = start; at < end; at = source.moveIndex32(at, 1)) {
            UChar32 c = source.char32At(at);
            if (breaksLine(c)) {
                breaks = true;
                continue;
            }
            if (u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) != 0) {
                continue;
            }
            // Only kept code points use up the limit; dropped controls don't.
            if (kept == maxCodePointsPerGrapheme) {
                continue;
            }
            if (isTypographicDoubleQuote(c)) {
                c = u'"';
            }
            grapheme.append(c);
            ++kept;
        }
        // Nothing was kept, so the grapheme adds nothing to the count; a CR LF pair lands here and
        // leaves one pending space.
        if (grapheme.isEmpty()) {
            pendingSpace = pendingSpace || breaks;
            return true;
        }
        // Tested only once another grapheme has something to show: 256 end without an ellipsis,
        // 257 give the first 256 plus one.
        if (count == maxShownNameGraphemes) {
            shown.append(UChar32{0x2026});
            return false;
        }
        // Written only ahead of a kept grapheme, so breaks at either end add nothing, and two line
        // feeds between words give one space.
        if (pendingSpace && !shown.isEmpty() && !shown.endsWith(u" ")) {
            shown.append(u' ');
        }
        pendingSpace = false;
        shown.append(grapheme);
        ++count;
        return true;
    });
    shown.trim();
    std::string out;
    shown.toUTF8String(out);
    return out;
}

std::string isolatedName(std::string_view name) {
    // shownName has already removed direction controls, so the name can't hold a closing mark that
    // would end the isolate early.
    std::string out(firstStrongIsolate);
    out += shownName(name);
    out += popDirectionalIsolate;
    return out;
}

} // namespace orvane
