// Fuzzes the Annex B conversion with samples as an encoder could hand them out, lengths
// included. Input: the length-field size (one signed byte), the parameter-set count and each
// set's length (one byte each), the sets, then the sample.
//
// Properties, each a crash when broken (ASan catches reads outside the sample):
// - the output starts with each parameter set behind a start code, in order.
// - every unit after them is a run of the sample behind a start code, the runs follow one
//   another with a length field before each, and none passes the sample's end.

#include "Orvane/pipeline/AnnexBFraming.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace orvane;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto lengthFieldSize = static_cast<std::int64_t>(static_cast<std::int8_t>(data[0]));
    const std::size_t setCount = data[1] % 4;
    std::size_t position = 2;
    std::vector<SharedBytes> sets;
    for (std::size_t i = 0; i < setCount && position < size; ++i) {
        const std::size_t claimed = data[position];
        ++position;
        const std::size_t length = std::min(claimed, size - position);
        sets.emplace_back(std::vector<std::uint8_t>(data + position, data + position + length));
        position += length;
    }
    const std::span<const std::uint8_t> sample(data + position, size - position);
    const auto out = annexBFraming(sample, lengthFieldSize, sets);

    std::size_t at = 0;
    auto expectStartCode = [&] {
        check(out.size() - at >= annexBStartCode.size());
        check(std::equal(annexBStartCode.begin(), annexBStartCode.end(), out.begin() + at));
        at += annexBStartCode.size();
    };
    for (const auto& set : sets) {
        expectStartCode();
        check(out.size() - at >= set.size());
        check(std::equal(set.begin(), set.end(), out.begin() + std::ptrdiff_t(at)));
        at += set.size();
    }
    // Walk the sample again: each emitted unit must be the next length-prefixed run.
    std::size_t source = 0;
    while (at < out.size()) {
        check(lengthFieldSize > 0);
        const auto n = static_cast<std::size_t>(lengthFieldSize);
        expectStartCode();
        check(sample.size() - source >= n);
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < n; ++i) {
            check(length <= (UINT64_MAX >> 8));
            length = (length << 8) | sample[source + i];
        }
        source += n;
        check(length > 0 && length <= sample.size() - source);
        check(out.size() - at >= length);
        check(std::equal(sample.begin() + std::ptrdiff_t(source),
                         sample.begin() + std::ptrdiff_t(source + length),
                         out.begin() + std::ptrdiff_t(at)));
        at += length;
        source += length;
    }
    return 0;
}
