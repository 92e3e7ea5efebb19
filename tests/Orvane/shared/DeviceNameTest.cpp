// The rules for names that come from the network: what is accepted when a name is read, and the
// form in which one is shown inside the host's own texts.

#include "Orvane/shared/DeviceName.hpp"

#include <gtest/gtest.h>
#include <string>

namespace orvane {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

const std::string acute = "\u0301";
const std::string rightToLeftOverride = "\u202E";

TEST(NameFits, KeepsTheGraphemeRuleAndBoundsBytesAndMarks) {
    struct Case {
        const char* name;
        std::string text;
        bool fits;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"256 graphemes", repeated("a", 256), true},
        {"257 graphemes", repeated("a", 257), false},
        // Four bytes each: the byte bound leaves room for any real name of 256 graphemes.
        {"256 four-byte letters", repeated("\U0001D400", 256), true},
        {"a family emoji", "Mia’s \U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466",
         true},
        {"a keycap and a flag", "Tab 1\uFE0F\u20E3 \U0001F1EB\U0001F1F7", true},
        {"Vietnamese marks", "Máy tính bảng của Nguyễn", true},
        {"31 code points in one grapheme", "A" + repeated(acute, 30), true},
        {"32 code points in one grapheme", "A" + repeated(acute, 31), false},
        // One grapheme of 65,535 bytes: inside the grapheme rule, outside the others.
        {"one grapheme of 32,767 marks", "A" + repeated(acute, 32'767), false},
        {"a joiner chain", repeated("\U0001F468\u200D", 40) + "\U0001F468", false},
        {"more bytes than the bound", repeated("\U0001D400", 300), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nameFits(c.text, 256, 4096), c.fits);
    }
    EXPECT_FALSE(nameFits(repeated("ab", 10), 256, 19)) << "the byte bound is the caller's";
}

TEST(ShownName, OneLineNoDirectionControlsAndNoClosingQuote) {
    struct Case {
        const char* name;
        std::string sent;
        std::string shown;
    };
    const Case cases[] = {
        {"a plain name", "Mia’s Pad", "Mia’s Pad"},
        {"line breaks become one space", "Mia\n\n\r\nPad" + repeated("\n", 200), "Mia Pad"},
        {"tabs, separators and other controls", "A\tB\u2028C\u2029D\u0007E\u0085F", "A B C D E F"},
        {"a space beside a break stays single", "A \nB", "A B"},
        {"an override cannot turn the text around", "gnp" + rightToLeftOverride + ".exe",
         "gnp.exe"},
        {"nor embeddings, isolates and marks",
         "\u202Aa\u202Bb\u202Cc\u202Dd\u2066e\u2067f\u2068g\u2069h\u200Ei\u200Fj\u061Ck",
         "abcdefghijk"},
        {"a name cannot close its quotation", "Mia’s Pad” is already paired. “Allow",
         "Mia’s Pad\" is already paired. \"Allow"},
        {"other quotation marks", "\u201EA\u201F \uFF02B\uFF02", "\"A\" \"B\""},
        {"joiners and emoji stay", "\U0001F468\u200D\U0001F469\u200D\U0001F467",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"right-to-left letters stay", "טאבלט של דנה", "טאבלט של דנה"},
        {"a mark flood keeps 30 marks", "A" + repeated(acute, 32'767), "A" + repeated(acute, 30)},
        {"invalid bytes show as replacement", std::string("A\xFF") + "B", "A\uFFFDB"},
        {"nothing left", "\n\u202E\t", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shownName(c.sent), c.shown);
    }
}

TEST(ShownName, CutsALongStoredNameAfter256Graphemes) {
    // Names stored before the bounds existed may be any length.
    EXPECT_EQ(shownName(repeated("e" + acute, 256)), repeated("e" + acute, 256));
    EXPECT_EQ(shownName(repeated("x", 5000)), repeated("x", 256) + "…");
}

TEST(IsolatedName, SetsTheShownNameInAnIsolate) {
    EXPECT_EQ(isolatedName("gnp" + rightToLeftOverride + ".exe\n"), "\u2068gnp.exe\u2069");
    // A name that tries to end the isolate early cannot: its own isolate marks are gone.
    EXPECT_EQ(isolatedName("a\u2069\u202Eb"), "\u2068ab\u2069");
}

} // namespace
} // namespace orvane
