/*
 * Checks text helpers against tables of bytes and numbers: strict UTF-8 validity, canonical
 * equivalence, grapheme counts, and the exact spelling and rounding of doubles. The cases are
 * independent and share no state. Non-ASCII text is written as byte escapes, so the results do not
 * hang on the encoding of the source.
 */
#include "Platform/system/NumberText.hpp"
#include "Platform/system/Unicode.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

TEST(Unicode, StrictUtf8Check) {
    struct Case {
        std::string text;
        bool valid;
    };
    for (const auto& c : std::vector<Case>{
             {"", true},
             {"Pixel Tablet", true},
             {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true},
             {"\xC0\xAF", false},         // overlong "/"
             {"\xE0\x80\xAF", false},     // overlong, three bytes
             {"\xED\xA0\x80", false},     // a surrogate
             {"\xF4\x90\x80\x80", false}, // above U+10FFFF
             {"\xC3", false},             // cut short
             {"\x80", false},             // a lone continuation byte
             {"a\xFF", false},
         }) {
        // PrintToString escapes bytes outside ASCII, so a failing case can be told apart even when
        // its text is not valid UTF-8.
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

TEST(Unicode, ComposedAndDecomposedSpellingsAreOneText) {
    const std::string composed = "Ren\xC3\xA9's Tab";    // é as U+00E9
    const std::string decomposed = "Rene\xCC\x81's Tab"; // e + U+0301
    EXPECT_NE(composed, decomposed);
    EXPECT_TRUE(canonicallyEquivalent(composed, decomposed));
    // The key is the composed spelling: e followed by U+0301 (CC 81) becomes the single U+00E9 (C3
    // A9).
    EXPECT_EQ(canonicalKey(decomposed), composed);
    // Hangul syllable against its conjoining jamo.
    EXPECT_TRUE(canonicallyEquivalent("\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"));
    EXPECT_FALSE(canonicallyEquivalent("Rene", "Ren\xC3\xA9"));
    // Compatibility forms are not canonical: the "fi" ligature stays apart from "fi".
    EXPECT_FALSE(canonicallyEquivalent("\xEF\xAC\x81", "fi"));
}

TEST(Unicode, InvalidTextsNeverMeetThroughReplacementCharacters) {
    // Decoding with replacement would turn both FF and FE into U+FFFD and make two different ids
    // equal. EF BF BD on the next line is U+FFFD itself, which an invalid byte must not match
    // either. Invalid texts are equal only byte for byte.
    EXPECT_FALSE(canonicallyEquivalent("id\xFF", "id\xFE"));
    EXPECT_FALSE(canonicallyEquivalent("id\xFF", "id\xEF\xBF\xBD"));
    EXPECT_TRUE(canonicallyEquivalent("id\xFF", "id\xFF"));
}

TEST(Unicode, GraphemeClustersAreWhatAReaderCounts) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    // Joiners and pairs decide the count: U+200D ties three people into one family, while four
    // regional indicators pair off into two flags.
    for (const auto& c : std::vector<Case>{
             {"", 0},
             {"Tablet", 6},
             {"e\xCC\x81", 1},          // e + acute
             {"a\xCC\x8A\xCC\xA3z", 2}, // a + two marks, z
             {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
              1},                                                                     // family
             {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2}, // two flags
             {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},                                 // skin tone
             {"\r\n", 1},
             {"\xE1\x84\x80\xE1\x85\xA1", 1}, // conjoining jamo
         }) {
        EXPECT_EQ(graphemeCount(c.text), c.count) << testing::PrintToString(c.text);
    }
}

TEST(NumberText, DoublesReadAsThePlatformWritesThem) {
    struct Case {
        double value;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {1920, "1920.0"},
             {0, "0.0"},
             {-0.0, "-0.0"},
             {-0.5, "-0.5"},
             {0.1, "0.1"},
             {1.0 / 3.0, "0.3333333333333333"},
             {1e16, "10000000000000000.0"},
             {18014398509481984.0, "18014398509481984.0"}, // 2^54, the last plain one
             {1e17, "1e+17"},
             {-1.5e300, "-1.5e+300"},
             {0.0001, "0.0001"},
             {0.00001, "1e-05"},
             {123.456, "123.456"},
             {5e-324, "5e-324"},
             {std::numeric_limits<double>::infinity(), "inf"},
             {-std::numeric_limits<double>::infinity(), "-inf"},
             {std::nan(""), "nan"},
         }) {
        EXPECT_EQ(doubleText(c.value), c.text) << c.text;
    }
}

TEST(NumberText, PointsSizesAndRounding) {
    EXPECT_EQ(pointText(1920, 0), "(1920.0, 0.0)");
    EXPECT_EQ(pointText(-0.5, 1e16), "(-0.5, 10000000000000000.0)");
    EXPECT_EQ(pointText(0.1, -1080), "(0.1, -1080.0)");
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // digits of 1600 would become part of \x97.
    EXPECT_EQ(sizeText(2560, 1600), "2560\xC3\x97"
                                    "1600");
    EXPECT_EQ(roundHalfAwayFromZero(2.5), 3.0);
    EXPECT_EQ(roundHalfAwayFromZero(-2.5), -3.0);
    // This is the largest double below 0.5. Adding 0.5 to it gives exactly 1.0 in double
    // arithmetic, so rounding by floor(x + 0.5) would return 1.
    EXPECT_EQ(roundHalfAwayFromZero(0.49999999999999994), 0.0);
    EXPECT_EQ(roundHalfAwayFromZero(-1.4), -1.0);
}

} // namespace
} // namespace orvane::platform
