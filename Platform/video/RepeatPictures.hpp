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

    // What became of an encoder's picture handed on.
    enum class Passage {
        // Read, and renumbered after the repeats where it had to be.
        followed,
        // Not one this can follow, but no repeat went out since the encoder's last keyframe:
        // it stands as the encoder made it. No repeat is made until a picture is followed.
        unfollowed,
        // Not one this can follow, and repeats went out since the encoder's last keyframe: its
        // numbers and references are the encoder's, which the repeats have taken, so sent it
        // would decode wrong, and every picture after it until a keyframe. No repeat is made
        // until a keyframe is followed.
        broken,
    };

    // The stream's parameter sets (NAL units without start codes), as a keyframe carries them.
    // Sets that cannot be read, or a stream this does not serve, stop the repeats.
    virtual void useParameterSets(const std::vector<std::vector<std::uint8_t>>& sets) = 0;

    // A repeat can be made now: the stream is served and its last picture was read and is one
    // the decoder keeps to refer to.
    virtual bool canRepeat() const = 0;

    // The NAL unit (header and payload, emulation-prevented) of a picture repeating the last
    // one. Only when canRepeat().
    virtual std::vector<std::uint8_t> makeRepeat() = 0;

    // The encoder's picture, as 4-byte length-prefixed NAL units: its slices are renumbered in
    // place after repeats.
    virtual Passage passEncoderPicture(std::vector<std::uint8_t>& lengthPrefixedUnits) = 0;
};

} // namespace orvane::platform
