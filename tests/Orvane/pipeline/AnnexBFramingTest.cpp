// Length-prefixed units to an Annex B stream, with the parameter sets in front.

#include "Orvane/pipeline/AnnexBFraming.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// In the rows below a braced {5} is one byte of value 5, not five zero bytes, because brace
// initialisation prefers the initializer_list constructor.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

const Bytes start{0, 0, 0, 1};
const Bytes unit5{0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes unit3{0x41, 0x9A, 0x02};

TEST(AnnexBFraming, RewritesUnitsAndStopsAtTheFirstBadLength) {
    struct Row {
        const char* what;
        Bytes sample;
        std::int64_t lengthFieldSize;
        Bytes expected;
    };
    // Lengths are big-endian. Units written before a bad length stay, and everything after it is
    // dropped, even a good unit behind a zero length. A wide field is judged by its value: nine
    // bytes holding 5 are fine, but the ten-byte field holds 2^72 + 5, whose low 64 bits alone
    // would read as 5 and let unit5 through. As a signed number 2^64 - 1 would be -1, and adding
    // an offset to 2^63 - 1 would overflow, so neither may slip past the bounds check.
    const std::vector<Row> rows{
        {"two units", concat({{0, 0, 0, 5}, unit5, {0, 0, 0, 3}, unit3}), 4,
         concat({start, unit5, start, unit3})},
        {"two-byte lengths", concat({{0, 5}, unit5, {0, 3}, unit3}), 2,
         concat({start, unit5, start, unit3})},
        {"one-byte lengths", concat({{5}, unit5, {3}, unit3}), 1,
         concat({start, unit5, start, unit3})},
        {"three-byte lengths", concat({{0, 0, 5}, unit5}), 3, concat({start, unit5})},
        {"nine-byte lengths", concat({{0, 0, 0, 0, 0, 0, 0, 0, 5}, unit5}), 9,
         concat({start, unit5})},
        {"a zero length ends the walk",
         concat({{0, 0, 0, 5}, unit5, {0, 0, 0, 0}, {0, 0, 0, 3}, unit3}), 4,
         concat({start, unit5})},
        {"a unit one byte past the end goes, with all after it",
         concat({{0, 0, 0, 5}, unit5, {0, 0, 0, 4}, unit3}), 4, concat({start, unit5})},
        {"two trailing bytes are ignored", concat({{0, 0, 0, 5}, unit5, {0, 0}}), 4,
         concat({start, unit5})},
        {"a length of 2^64 - 1",
         concat({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, unit5}),
         8,
         {}},
        {"a length of 2^63 - 1",
         concat({{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, unit5}),
         8,
         {}},
        {"a length beyond 64 bits", concat({{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 5}, unit5}), 10, {}},
        {"a length field longer than the sample", unit3, 4, {}},
        {"no length field", concat({{0, 0, 0, 5}, unit5}), 0, {}},
        {"a negative length field", concat({{0, 0, 0, 5}, unit5}), -4, {}},
        {"an empty sample", {}, 4, {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(annexBFraming(row.sample, row.lengthFieldSize), row.expected) << row.what;
    }
}

TEST(AnnexBFraming, PutsTheParameterSetsFirst) {
    const Bytes sps{0x67, 0x64, 0x00, 0x29};
    const Bytes pps{0x68, 0xEB};
    const std::vector<SharedBytes> sets{SharedBytes(sps), SharedBytes(pps)};
    const Bytes sample = concat({{0, 0, 0, 5}, unit5});
    // The sets keep the order they are given in, each behind its own start code.
    EXPECT_EQ(annexBFraming(sample, 4, sets), concat({start, sps, start, pps, start, unit5}));
    // A sample without units still carries the sets.
    EXPECT_EQ(annexBFraming({}, 4, sets), concat({start, sps, start, pps}));
    // An empty list gives the same result as leaving the argument out.
    EXPECT_EQ(annexBFraming(sample, 4, std::vector<SharedBytes>{}), concat({start, unit5}));
}

} // namespace
} // namespace orvane
