/*
 * Supplies parameter sets to the reader tests in two ways. Recorded streams are loaded from disk
 * and split into units, while hand-built ones go from a struct of syntax values through a builder
 * into BitWriter, which packs the bits and escapes the bytes at the end. The struct defaults
 * describe an ordinary picture, so a test names only the fields it changes, in declaration order.
 * The builders write values without checking them, which is what lets a test produce an impossible
 * SPS.
 */
#pragma once

// Parameter sets for the reader tests: the fixtures that libx264 and libx265 wrote (see
// fixtures/MakeParameterSetFixtures.cpp) and hand-built ones for what those encoders never
// emit (scaling lists in the SPS, picture-order type 1, 4:4:4, present sub-layer flags) and for
// hostile values.

#include "Orvane/shared/SharedBytes.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::testing {

// The units of an Annex B stream, split at its start codes.
inline std::vector<SharedBytes> splitAnnexB(const std::vector<std::uint8_t>& stream) {
    // Each entry is the index just past a 00 00 01 code. Bytes ahead of the first code belong to
    // no unit and are dropped, and a stream without codes gives no units.
    std::vector<std::size_t> starts;
    // Written as i + 3 <= size because size - 3 would wrap around for a stream shorter than three
    // bytes.
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            // Together with the loop's own step this lands on the first byte after the code.
            i += 2;
        }
    }
    std::vector<SharedBytes> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        // Removes the extra zero of a four-byte start code and any zero padding. No payload is
        // lost, as a NAL unit does not end in a zero byte. The bound keeps the loop inside an
        // empty unit.
        while (end > starts[k] && stream[end - 1] == 0) {
            --end;
        }
        units.emplace_back(std::vector<std::uint8_t>(stream.begin() + std::ptrdiff_t(starts[k]),
                                                     stream.begin() + std::ptrdiff_t(end)));
    }
    return units;
}

// The parameter sets of fixtures/parameter-sets/<name>.annexb.
inline std::vector<SharedBytes> fixtureParameterSets(const std::string& name) {
    // ORVANE_PIPELINE_FIXTURES is a macro that has to be defined before this header is used,
    // naming the fixtures directory.
    const std::string path =
        std::string(ORVANE_PIPELINE_FIXTURES) + "/parameter-sets/" + name + ".annexb";
    std::ifstream file(path, std::ios::binary);
    // Throwing names the path in the test output, where an empty result would look like a stream
    // without parameter sets.
    if (!file) {
        throw std::runtime_error("missing fixture " + path);
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    return splitAnnexB(bytes);
}

// Writes bits most significant first, then escapes the result as a NAL unit.
class BitWriter {
public:
    void bits(std::uint64_t value, unsigned count) {
        // Counts down from the top bit; a count of 0 writes nothing. The count must not exceed 64,
        // the width of the shifted value, and bits of the value above the count are dropped.
        for (unsigned i = count; i-- > 0;) {
            bit((value >> i) & 1u);
        }
    }
    void bit(std::uint64_t value) {
        // A new byte starts as zero at every eighth bit, so zeros need no write of their own and
        // only ones are set.
        if (used_ % 8 == 0) {
            bytes_.push_back(0);
        }
        if (value) {
            bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (0x80u >> (used_ % 8)));
        }
        ++used_;
    }
    void ue(std::uint64_t value) {
        // The code is value + 1 in binary with one zero ahead for each bit after its leading one.
        // 12 becomes 13, 1101 in binary, so length is 3 and 0001101 is written.
        const std::uint64_t code = value + 1;
        unsigned length = 0;
        while ((code >> length) > 1) {
            ++length;
        }
        bits(0, length);
        bits(code, length + 1);
    }
    void se(std::int64_t value) {
        // Maps signed to unsigned by turns: 1 to 1, -1 to 2, 5 to 9, -3 to 6. Zero takes the
        // second branch and stays 0.
        ue(value > 0 ? std::uint64_t(value) * 2 - 1 : std::uint64_t(-value) * 2);
    }
    // rbsp_stop_one_bit and alignment.
    void trailing() {
        // The stop bit is written even when the data ends on a byte border, which then adds a byte
        // 0x80.
        bit(1);
        while (used_ % 8 != 0) {
            bit(0);
        }
    }
    // The bytes with emulation prevention inserted, as a NAL unit carries them.
    std::vector<std::uint8_t> nalUnit() const {
        std::vector<std::uint8_t> out;
        int zeros = 0;
        for (const std::uint8_t byte : bytes_) {
            // After two zeros a byte of 0 to 3 could pass for a start code or an escape. The count
            // restarts before the byte itself is counted, so five zero bytes become 00 00 03 00 00
            // 03 00.
            if (zeros == 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<std::uint8_t> bytes_;
    // Bits written so far; bytes_ holds this divided by 8, rounded up.
    std::uint64_t used_ = 0;
};

// Raw syntax values, kept in 64 bits so that tests can go far out of range. The default size is
// (119 + 1) * 16 = 1920 by (74 + 1) * 16 = 1200.
struct H264SpsFields {
    std::uint64_t profileIdc = 100;
    std::uint64_t constraints = 0;
    std::uint64_t levelIdc = 41;
    std::uint64_t chromaFormat = 1;
    std::uint64_t bitDepthLumaMinus8 = 0;
    // Deltas of each present scaling list (lists 0 to 7, or 11 for 4:4:4); absent: none sent.
    std::vector<std::vector<std::int64_t>> scalingLists;
    std::uint64_t pocType = 0;
    std::vector<std::int64_t> pocCycle;
    std::uint64_t widthInMbsMinus1 = 119;
    std::uint64_t heightInMapUnitsMinus1 = 74;
    bool frameMbsOnly = true;
    bool crop = false;
    std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    bool vui = false;
};

// True for profiles whose SPS holds the chroma format, bit depths and scaling lists. For others,
// such as 66 and 77, buildH264Sps ignores those fields of the struct.
inline bool carriesChromaFormat(std::uint64_t profileIdc) {
    for (const std::uint64_t p : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
        if (p == profileIdc) {
            return true;
        }
    }
    return false;
}

inline std::vector<std::uint8_t> buildH264Sps(const H264SpsFields& f) {
    BitWriter w;
    w.bits(0x67, 8);
    w.bits(f.profileIdc, 8);
    w.bits(f.constraints, 8);
    w.bits(f.levelIdc, 8);
    w.ue(0);
    if (carriesChromaFormat(f.profileIdc)) {
        w.ue(f.chromaFormat);
        if (f.chromaFormat == 3) {
            w.bit(0);
        }
        w.ue(f.bitDepthLumaMinus8);
        w.ue(f.bitDepthLumaMinus8);
        w.bit(0);
        w.bit(!f.scalingLists.empty());
        if (!f.scalingLists.empty()) {
            const std::size_t lists = f.chromaFormat == 3 ? 12 : 8;
            for (std::size_t i = 0; i < lists; ++i) {
                // A list that is missing or empty gets a 0 flag and no deltas.
                const bool present = i < f.scalingLists.size() && !f.scalingLists[i].empty();
                w.bit(present);
                if (present) {
                    // The deltas go out as given. A list must hold its full 16 or 64 entries or
                    // end with the delta that brings the scale to 0, or the reader takes the next
                    // fields for deltas.
                    for (const auto delta : f.scalingLists[i]) {
                        w.se(delta);
                    }
                }
            }
        }
    }
    w.ue(0); // log2_max_frame_num_minus4
    w.ue(f.pocType);
    if (f.pocType == 0) {
        w.ue(2);
    } else if (f.pocType == 1) {
        w.bit(0);
        w.se(-3);
        w.se(5);
        w.ue(f.pocCycle.size());
        for (const auto offset : f.pocCycle) {
            w.se(offset);
        }
    }
    w.ue(3); // max_num_ref_frames
    w.bit(0);
    w.ue(f.widthInMbsMinus1);
    w.ue(f.heightInMapUnitsMinus1);
    w.bit(f.frameMbsOnly);
    // The macroblock-adaptive flag exists only when frameMbsOnly is false; writing it otherwise
    // would shift every later field by a bit.
    if (!f.frameMbsOnly) {
        w.bit(1);
    }
    w.bit(1);
    w.bit(f.crop);
    if (f.crop) {
        w.ue(f.cropLeft);
        w.ue(f.cropRight);
        w.ue(f.cropTop);
        w.ue(f.cropBottom);
    }
    w.bit(f.vui);
    w.trailing();
    return w.nalUnit();
}

struct HevcSpsFields {
    std::uint64_t profileIdc = 1;
    std::uint64_t levelIdc = 123;
    // profile-present and level-present flags of each sub-layer (at most 7).
    std::vector<std::pair<bool, bool>> subLayers;
    std::uint64_t chromaFormat = 1;
    std::uint64_t width = 1920;
    std::uint64_t height = 1088;
    bool window = false;
    std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
    std::uint64_t bitDepthLumaMinus8 = 0;
};

inline std::vector<std::uint8_t> buildHevcSps(const HevcSpsFields& f) {
    BitWriter w;
    w.bits(0x4201, 16);
    w.bits(0, 4);
    // Three bits hold the count, hence the limit of 7. The flag pairs for all sub-layers come
    // before the first sub-layer's data.
    w.bits(f.subLayers.size(), 3);
    w.bit(1);
    w.bits(0, 3);
    w.bits(f.profileIdc, 5);
    w.bits(0x60000000, 32);
    w.bits(0x900000000000, 48);
    w.bits(f.levelIdc, 8);
    for (const auto& [profile, level] : f.subLayers) {
        w.bit(profile);
        w.bit(level);
    }
    if (!f.subLayers.empty()) {
        // Once there is a sub-layer, the flag pairs are padded to eight: three sub-layers are
        // followed by five empty pairs. With none, nothing is written.
        for (std::size_t i = f.subLayers.size(); i < 8; ++i) {
            w.bits(0, 2);
        }
    }
    for (const auto& [profile, level] : f.subLayers) {
        if (profile) {
            // A sub-layer profile of 88 bits whose ones would derail a reader that miscounts.
            w.bits(0x3FFFFF, 22);
            w.bits(0x3FFFFF, 22);
            w.bits(0x3FFFFF, 22);
            w.bits(0x3FFFFF, 22);
        }
        if (level) {
            // Taken for the general level by mistake, 0xFF would show up as 255 / 3 = 85.
            w.bits(0xFF, 8);
        }
    }
    w.ue(0);
    w.ue(f.chromaFormat);
    if (f.chromaFormat == 3) {
        w.bit(0);
    }
    w.ue(f.width);
    w.ue(f.height);
    w.bit(f.window);
    if (f.window) {
        w.ue(f.left);
        w.ue(f.right);
        w.ue(f.top);
        w.ue(f.bottom);
    }
    w.ue(f.bitDepthLumaMinus8);
    w.ue(f.bitDepthLumaMinus8);
    w.trailing();
    return w.nalUnit();
}

} // namespace orvane::testing
