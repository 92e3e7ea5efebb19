/*
 * Turns one compressed sample into a packet that owns all its bytes. The sample's data is located
 * and gathered if scattered, its flags and parameter sets are read, the units are reframed, and
 * the times and the submission's stamp are added last. Missing data ends in no packet, while
 * missing attachments, format or decode time fall back to defaults.
 */
#include "Orvane/pipeline/EncodedPacketMaking.hpp"

#include "Orvane/pipeline/AnnexBFraming.hpp"

#include <span>
#include <vector>

namespace orvane {
namespace {

struct ReadParameterSets {
    std::vector<SharedBytes> sets;
    std::int64_t lengthFieldSize = 4;
};

// All the format's sets or none: a partial list would check and decode as something else.
std::optional<ReadParameterSets> readParameterSets(const platform::FormatDescription& format) {
    // Index 0 answers three questions at once: how many sets there are, how long the length fields
    // are, and the first set itself, which the loop therefore doesn't fetch again.
    const auto first = format.parameterSetAtIndex(0);
    if (first.status != platform::compressionSuccess || first.count == 0) {
        return std::nullopt;
    }
    ReadParameterSets read;
    read.lengthFieldSize = first.nalUnitHeaderLength;
    for (std::size_t index = 0; index < first.count; ++index) {
        const auto set = index == 0 ? first : format.parameterSetAtIndex(index);
        if (set.status != platform::compressionSuccess || set.pointer == nullptr) {
            return std::nullopt;
        }
        // Copied, so the sets stay valid once the format description is gone.
        read.sets.emplace_back(std::vector<std::uint8_t>(set.pointer, set.pointer + set.size));
    }
    return read;
}

} // namespace

MediaTime mediaTime(platform::SampleTime time) {
    return time.valid ? MediaTime::make(time.value, time.timescale) : MediaTime::invalid();
}

std::optional<EncodedPacket> makeEncodedPacket(const platform::SampleBuffer& sample,
                                               const PacketStamp& stamp) {
    if (!sample.dataBuffer) {
        return std::nullopt;
    }
    const auto& block = *sample.dataBuffer;
    const auto pointer = block.dataPointer(0);
    if (pointer.status != platform::compressionSuccess || pointer.pointer == nullptr) {
        return std::nullopt;
    }
    std::span<const std::uint8_t> source(pointer.pointer, pointer.totalLength);
    // Declared outside the branch because `source` may view it until the framing is done.
    std::vector<std::uint8_t> gathered;
    if (pointer.lengthAtOffset < pointer.totalLength) {
        // Never read past the first run: gather the whole buffer instead.
        gathered.resize(pointer.totalLength);
        if (block.copyDataBytes(0, gathered) != platform::compressionSuccess) {
            return std::nullopt;
        }
        source = gathered;
    }

    // A sample without attachments counts as a keyframe that others depend on; only an explicit
    // flag in the first attachment changes either.
    bool keyframe = true;
    bool disposable = false;
    if (sample.attachments && !sample.attachments->empty()) {
        const auto& first = sample.attachments->front();
        keyframe = first.notSync != true;
        disposable = first.isDependedOnByOthers == false;
    }

    std::optional<ReadParameterSets> sets;
    if (sample.formatDescription) {
        sets = readParameterSets(*sample.formatDescription);
    }
    // Needed for every sample, since the length fields must be parsed in delta frames too; the
    // sets themselves go out with keyframes only.
    const std::int64_t lengthFieldSize = sets ? sets->lengthFieldSize : 4;
    std::optional<std::vector<SharedBytes>> parameterSets;
    if (sets && keyframe) {
        parameterSets = std::move(sets->sets);
    }

    // Must come before the packet takes the sets by move, since it still reads them.
    auto data = annexBFraming(source, lengthFieldSize, parameterSets);
    if (data.empty()) {
        return std::nullopt;
    }

    EncodedPacket packet;
    packet.data = SharedBytes(std::move(data));
    packet.presentationTime = mediaTime(sample.presentationTime);
    // Without a decode time of its own, a sample is decoded in the order it is shown.
    packet.decodeTime =
        sample.decodeTime.valid ? mediaTime(sample.decodeTime) : packet.presentationTime;
    packet.isKeyframe = keyframe;
    packet.isDisposable = disposable;
    packet.captureWallClockMicros = stamp.captureMicros;
    packet.encodeDoneWallClockMicros = stamp.nowMicros;
    packet.width = static_cast<std::int32_t>(stamp.size.width);
    packet.height = static_cast<std::int32_t>(stamp.size.height);
    packet.parameterSets = std::move(parameterSets);
    packet.codec = stamp.codec;
    packet.encoderGeneration = stamp.generation;
    return packet;
}

} // namespace orvane
