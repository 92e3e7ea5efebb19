/*
 * Gives access to an encoded sample's bytes, which may lie in several runs of memory but are
 * addressed by one continuous offset, and to its parameter sets by index. The constructors take
 * the bytes over and add up their length once; both readers then walk the runs from the first one.
 */
#include "Platform/video/SampleBuffer.hpp"

#include <algorithm>
#include <cstring>

namespace orvane::platform {

BlockBuffer::BlockBuffer(std::vector<std::uint8_t> bytes) {
    total_ = bytes.size();
    if (!bytes.empty()) {
        runs_.push_back(std::move(bytes));
    }
}

BlockBuffer::BlockBuffer(std::vector<std::vector<std::uint8_t>> runs) {
    for (auto& run : runs) {
        // Empty runs are dropped, so each stored run has at least one byte to point at.
        if (!run.empty()) {
            total_ += run.size();
            runs_.push_back(std::move(run));
        }
    }
}

BlockBuffer::DataPointer BlockBuffer::dataPointer(std::size_t offset) const noexcept {
    std::size_t start = 0;
    for (const auto& run : runs_) {
        // With runs of 3 and 5 bytes, offset 4 passes the first run and lands on byte 1 of the
        // second: 4 bytes remain there, of 8 in total.
        if (offset < start + run.size()) {
            return {compressionSuccess, run.data() + (offset - start),
                    run.size() - (offset - start), total_};
        }
        start += run.size();
    }
    return {compressionInvalidParameter, nullptr, 0, total_};
}

CompressionStatus BlockBuffer::copyDataBytes(std::size_t offset,
                                             std::span<std::uint8_t> destination) const noexcept {
    // The offset is tested first because the unsigned subtraction would wrap for one past the end.
    // An empty destination at exactly the end succeeds.
    if (offset > total_ || destination.size() > total_ - offset) {
        return compressionInvalidParameter;
    }
    std::size_t start = 0;
    std::size_t written = 0;
    for (const auto& run : runs_) {
        if (written == destination.size()) {
            break;
        }
        std::size_t end = start + run.size();
        if (offset + written < end) {
            std::size_t from = offset + written - start;
            std::size_t count = std::min(run.size() - from, destination.size() - written);
            std::memcpy(destination.data() + written, run.data() + from, count);
            written += count;
        }
        start = end;
    }
    return compressionSuccess;
}

FormatDescription::ParameterSet
FormatDescription::parameterSetAtIndex(std::size_t index) const noexcept {
    ParameterSet result;
    // The count and the length-field size stay 0 here, even when sets are present.
    if (parameterSetStatus != compressionSuccess) {
        result.status = parameterSetStatus;
        return result;
    }
    result.count = parameterSets.size();
    result.nalUnitHeaderLength = nalUnitHeaderLength;
    if (index < parameterSets.size()) {
        result.status = compressionSuccess;
        result.pointer = parameterSets[index].data();
        result.size = parameterSets[index].size();
    } else if (index == 0) {
        result.status = compressionSuccess;
    }
    return result;
}

} // namespace orvane::platform
