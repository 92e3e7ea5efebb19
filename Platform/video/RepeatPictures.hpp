#pragma once

// A stream's pictures made by hand that repeat its last picture, so that an unchanged screen
// is not encoded again; one kind per codec (H264RepeatPictures, HevcRepeatPictures). The
// session hands each kind the stream's parameter sets and every picture of the encoder, and
// asks it for a repeat when the picture it was given is unchanged.

#include <cstdint>
#include <vector>

namespace orvane::platform {

class RepeatPictures {
public:
    virtual ~RepeatPictures() = default;

    // The stream's parameter sets (NAL units without start codes), as a keyframe carries them.
    // Sets that cannot be read, or a stream this does not serve, stop the repeats.
    virtual void useParameterSets(const std::vector<std::vector<std::uint8_t>>& sets) = 0;

    // A repeat can be made now: the stream is served and its last picture was read.
    virtual bool canRepeat() const = 0;

    // The NAL unit (header and payload, emulation-prevented) of a picture repeating the last
    // one. Only when canRepeat().
    virtual std::vector<std::uint8_t> makeRepeat() = 0;

    // The encoder's picture, as 4-byte length-prefixed NAL units: its slices are renumbered in
    // place after repeats. False when a slice could not be read or is not one this can follow;
    // no repeat is made until the next keyframe.
    virtual bool passEncoderPicture(std::vector<std::uint8_t>& lengthPrefixedUnits) = 0;
};

} // namespace orvane::platform
