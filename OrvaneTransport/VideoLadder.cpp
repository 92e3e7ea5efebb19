/*
 * Maps a ladder size and frame rate to one bit of a 16-bit point mask. For a pair off the ladder,
 * pointMaskBit throws while pointMaskAllows answers false.
 */
#include "OrvaneTransport/VideoLadder.hpp"

#include <stdexcept>
#include <string>

namespace orvane::transport::VideoLadder {

namespace {

bool onLadder(std::uint8_t ladderIndex, std::uint8_t frameRate) noexcept {
    return ladderIndex < sizes.size() && (frameRate == fullFrameRate || frameRate == halfFrameRate);
}

// Needs a pair that onLadder accepts, since every rate but the full one is taken as half. Index 2
// is bit 2 at 60 and bit 10 at 30.
int bitFor(std::uint8_t ladderIndex, std::uint8_t frameRate) noexcept {
    return frameRate == fullFrameRate ? ladderIndex : ladderIndex + 8;
}

} // namespace

int pointMaskBit(std::uint8_t ladderIndex, std::uint8_t frameRate) {
    if (!onLadder(ladderIndex, frameRate)) {
        throw std::out_of_range("no point-mask bit for ladder index " +
                                std::to_string(ladderIndex) + " at " + std::to_string(frameRate) +
                                " frames per second");
    }
    return bitFor(ladderIndex, frameRate);
}

bool pointMaskAllows(std::uint16_t mask, std::uint8_t ladderIndex,
                     std::uint8_t frameRate) noexcept {
    // The ladder check comes first, so the shift count stays within 0 to 15.
    return onLadder(ladderIndex, frameRate) && ((mask >> bitFor(ladderIndex, frameRate)) & 1) != 0;
}

} // namespace orvane::transport::VideoLadder
