/*
 * Runs one table of byte strings through the UTF-8 check twice: directly, and as the device id
 * inside a client identity frame. Sharing the table keeps the decoder's idea of valid text the
 * same as the validator's, so a new row tests both.
 */
#include "OrvaneTransport/Utf8.hpp"
#include "WireTestSupport.hpp"

#include <gtest/gtest.h>
#include <string>

namespace orvane::transport {
namespace {

using testing::ByteBuilder;
using testing::frame;

struct Utf8Case {
    std::string name;
    std::string bytes;
    bool valid;
};

// Rows sit on both sides of each boundary. E0 9F BF, for instance, would give U+07FF, which fits
// in two bytes and is thus overlong, while F4 90 80 80 would give U+110000, one past the last code
// point. The NUL row passes its length because a plain literal would end at the NUL.
const std::vector<Utf8Case> utf8Cases = {
    {"empty", "", true},
    {"ascii with NUL", std::string("a\0b", 3), true},
    {"U+0080", "\xC2\x80", true},
    {"U+07FF", "\xDF\xBF", true},
    {"U+0800", "\xE0\xA0\x80", true},
    {"U+D7FF before the surrogates", "\xED\x9F\xBF", true},
    {"U+E000 after the surrogates", "\xEE\x80\x80", true},
    {"U+FFFF", "\xEF\xBF\xBF", true},
    {"U+10000", "\xF0\x90\x80\x80", true},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
    {"mixed text", "Tab \xE2\x80\x99s \xC3\x97 \xF0\x9F\x98\x80", true},
    {"C3 28", "\xC3\x28", false},
    {"lone continuation", "\x80", false},
    {"continuation after ascii", "a\xBF", false},
    {"overlong NUL C0 80", "\xC0\x80", false},
    {"overlong C1 BF", "\xC1\xBF", false},
    {"overlong three-byte E0 80 80", "\xE0\x80\x80", false},
    {"overlong U+07FF E0 9F BF", "\xE0\x9F\xBF", false},
    {"overlong four-byte F0 80 80 80", "\xF0\x80\x80\x80", false},
    {"overlong U+FFFF F0 8F BF BF", "\xF0\x8F\xBF\xBF", false},
    {"surrogate U+D800", "\xED\xA0\x80", false},
    {"surrogate U+DFFF", "\xED\xBF\xBF", false},
    {"U+110000", "\xF4\x90\x80\x80", false},
    {"lead F5", "\xF5\x80\x80\x80", false},
    {"byte FE", "\xFE", false},
    {"byte FF", "\xFF", false},
    {"two-byte cut short", "\xC3", false},
    {"three-byte cut short", "\xE2\x82", false},
    {"four-byte cut short", "\xF0\x9F\x98", false},
    {"cut short at the end of text", "abc\xE2\x82", false},
    {"bad second byte", "\xE2\x28\xA1", false},
    {"bad third byte", "\xE2\x82\x28", false},
    {"bad fourth byte", "\xF0\x9F\x98\x28", false},
};

TEST(Utf8, StrictValidation) {
    for (const auto& c : utf8Cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
    }
}

TEST(Utf8, DecodedStringsAreCheckedTheSameWay) {
    for (const auto& c : utf8Cases) {
        SCOPED_TRACE(c.name);
        // The name is always valid, so a refusal can only come from the id. An accepted id must
        // come back byte for byte, including the embedded NUL.
        const auto bytes = frame(7, ByteBuilder().text(c.bytes).text("Tab").build());
        if (c.valid) {
            EXPECT_EQ(std::get<ClientIdentity>(testing::decodeOnly(bytes)).deviceId, c.bytes);
        } else {
            EXPECT_EQ(testing::decodeError(bytes), WireError::malformedPayload());
        }
    }
}

} // namespace
} // namespace orvane::transport
