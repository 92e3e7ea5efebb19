#pragma once

// What a compression session hands to an output handler: one encoded picture as a sample of
// length-prefixed NAL units, with its times, its attachments and a format description that
// holds the stream's parameter sets. Built once by the session, then only read.

#include "Platform/video/CompressionProperty.hpp"
#include "Platform/video/CompressionStatus.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orvane::platform {

// A time of a sample: value / timescale seconds, or no valid time at all.
struct SampleTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool valid = false;

    static SampleTime make(std::int64_t value, std::int32_t timescale) noexcept {
        return {value, timescale, timescale > 0};
    }
    static SampleTime invalid() noexcept { return {}; }

    bool operator==(const SampleTime&) const = default;
};

// The encoded bytes of a sample, in one or more runs of memory.
class BlockBuffer {
public:
    BlockBuffer() = default;
    explicit BlockBuffer(std::vector<std::uint8_t> bytes);
    explicit BlockBuffer(std::vector<std::vector<std::uint8_t>> runs);

    std::size_t dataLength() const noexcept { return total_; }

    // The run that holds `offset`: a pointer to that byte, how many bytes follow it in the same
    // run and the buffer's total length. An offset at or past the end fails with
    // compressionInvalidParameter and no pointer.
    struct DataPointer {
        CompressionStatus status = compressionInvalidParameter;
        const std::uint8_t* pointer = nullptr;
        std::size_t lengthAtOffset = 0;
        std::size_t totalLength = 0;
    };
    DataPointer dataPointer(std::size_t offset) const noexcept;

    // Copies `destination.size()` bytes from `offset` on, across runs.
    CompressionStatus copyDataBytes(std::size_t offset,
                                    std::span<std::uint8_t> destination) const noexcept;

private:
    std::vector<std::vector<std::uint8_t>> runs_;
    std::size_t total_ = 0;
};

// The stream's format: codec, picture size and the parameter sets (VPS, SPS, PPS for HEVC;
// SPS, PPS for H.264) without start codes or length fields. `nalUnitHeaderLength` is the size
// of the length field before each unit of the samples.
struct FormatDescription {
    VideoCodecType codec = VideoCodecType::h264;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::vector<std::uint8_t>> parameterSets;
    std::int32_t nalUnitHeaderLength = 4;
    // Answered by every parameter-set read when not success; lets a scripted session make
    // descriptions whose sets cannot be read.
    CompressionStatus parameterSetStatus = compressionSuccess;

    // One parameter set by index, with the number of sets and the length-field size. An index
    // past the end fails with compressionInvalidParameter; without sets, index 0 answers
    // success with a count of 0.
    struct ParameterSet {
        CompressionStatus status = compressionInvalidParameter;
        const std::uint8_t* pointer = nullptr;
        std::size_t size = 0;
        std::size_t count = 0;
        std::int32_t nalUnitHeaderLength = 0;
    };
    ParameterSet parameterSetAtIndex(std::size_t index) const noexcept;

    bool operator==(const FormatDescription&) const = default;
};

// The first attachment dictionary of a sample, as far as the encoder reads it. An absent entry
// is a key the dictionary does not hold.
struct SampleAttachment {
    std::optional<bool> notSync;
    std::optional<bool> dependsOnOthers;
    std::optional<bool> isDependedOnByOthers;

    bool operator==(const SampleAttachment&) const = default;
};

struct SampleBuffer {
    // Length-prefixed NAL units (big-endian length fields of the format's header length).
    std::optional<BlockBuffer> dataBuffer;
    bool dataReady = true;
    SampleTime presentationTime;
    SampleTime decodeTime;
    std::shared_ptr<const FormatDescription> formatDescription;
    // Absent: the sample has no attachments array.
    std::optional<std::vector<SampleAttachment>> attachments;
};

// The output of one encode call: the status and, when the encoder produced a picture, the
// sample. Called once per encoded picture, on the session's output thread.
using CompressionOutputHandler =
    std::function<void(CompressionStatus status, std::shared_ptr<const SampleBuffer> sample)>;

} // namespace orvane::platform
