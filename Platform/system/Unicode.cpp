/*
 * Decodes and checks UTF-8 strictly, and builds on that to compare texts under canonical
 * equivalence. decodeUtf8Scalar reads one sequence from the front; isValidUtf8 repeats it until
 * the text is used up or a sequence fails. canonicalKey passes only valid text on to ICU, and
 * canonicallyEquivalent compares two such keys. graphemeCount stands apart and counts with an ICU
 * break iterator.
 */
#include "Platform/system/Unicode.hpp"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace orvane::platform {

std::size_t decodeUtf8Scalar(std::string_view text, std::uint32_t& scalar) {
    if (text.empty()) {
        return 0;
    }
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // Leads 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which
        // one byte already covers.
        length = 2;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits. For E2 82 AC the lead gives 2, then 0x82, then
        // 0x20AC, the euro sign.
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    // Some bad values pass the byte checks: E0 80 80 decodes to 0, below its minimum of 0x800, ED
    // A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000. The caller's scalar is left
    // untouched on failure.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    scalar = cp;
    return length;
}

bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        std::uint32_t scalar = 0;
        const std::size_t length = decodeUtf8Scalar(text, scalar);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

std::string canonicalKey(std::string_view text) {
    // ICU would put U+FFFD in place of bad bytes, and different invalid texts could then share a
    // key.
    if (!isValidUtf8(text)) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    auto source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    return a == b || canonicalKey(a) == canonicalKey(b);
}

std::size_t graphemeCount(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    auto source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (U_FAILURE(status) || !iterator) {
        // Without an iterator the count falls back to code points, so "e" with a combining accent
        // counts as two here.
        return static_cast<std::size_t>(source.countChar32());
    }
    // The iterator refers to the string rather than owning it, so source must stay alive and
    // unchanged during the loop.
    iterator->setText(source);
    std::size_t count = 0;
    iterator->first();
    // first() stands on boundary 0, so each further boundary closes one cluster. "e", U+0301, "x"
    // has boundaries 0, 2 and 3, which gives 2.
    while (iterator->next() != icu::BreakIterator::DONE) {
        ++count;
    }
    return count;
}

} // namespace orvane::platform
