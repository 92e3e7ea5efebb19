/*
 * Encodes and decodes the chosen video mode as a fixed block, a counted history and an optional
 * rotation byte at the end. No flag announces the rotation: the reader finds it as a byte left
 * over after the history, so nothing else may be appended without changing that test. The lengths
 * below serve both size and the reader's checks.
 */
#include "OrvaneTransport/EffectiveMode.hpp"

#include "OrvaneTransport/PayloadCodec.hpp"
#include "OrvaneTransport/WireError.hpp"

namespace orvane::transport::payload {

namespace {

// Token, episode and attempt take 8 bytes, the next six single bytes 6, the bitrate ceilings 8,
// reason and terminal 2, remainingMs 4 and the count 1.
constexpr std::size_t fixedLength = 29; // up to and including the history count
// Six single-byte fields per history entry; a change there has to reach this value, write and the
// reader together.
constexpr std::size_t outcomeLength = 6;

} // namespace

// Two history entries and a rotation give 29 + 12 + 1 = 42.
std::size_t size(const EffectiveMode& message) noexcept {
    return fixedLength + outcomeLength * message.history.size() + (message.rotation ? 1 : 0);
}

void write(const EffectiveMode& message, WireWriter& out) {
    out.writeU32(message.sessionToken);
    out.writeU16(message.episode);
    out.writeU16(message.attempt);
    out.writeU8(message.codec);
    out.writeU8(message.profile);
    out.writeU8(message.level);
    out.writeU8(message.ladderIndex);
    out.writeU8(message.frameRate);
    out.writeU8(message.componentIndex);
    out.writeU32(message.avgBitrateCeilingBps);
    out.writeU32(message.peakBitrateCeilingBps);
    out.writeU8(message.reason);
    out.writeU8(message.terminal);
    out.writeU32(message.remainingMs);
    out.writeCount8(message.history.size(), "EffectiveMode.history", WireFormat::maxModeHistory);
    for (const auto& outcome : message.history) {
        out.writeU8(outcome.codec);
        out.writeU8(outcome.profile);
        out.writeU8(outcome.ladderIndex);
        out.writeU8(outcome.frameRate);
        out.writeU8(outcome.componentIndex);
        out.writeU8(outcome.outcome);
    }
    if (message.rotation) {
        out.writeU8(rawValue(*message.rotation));
    }
}

EffectiveMode readEffectiveMode(WireReader& in) {
    const std::size_t length = in.payloadLength();
    if (length < fixedLength) {
        throw WireError::malformedPayload();
    }
    // No field is range-checked: the values belong to the host's mode negotiation.
    EffectiveMode mode;
    mode.sessionToken = in.readU32();
    mode.episode = in.readU16();
    mode.attempt = in.readU16();
    mode.codec = in.readU8();
    mode.profile = in.readU8();
    mode.level = in.readU8();
    mode.ladderIndex = in.readU8();
    mode.frameRate = in.readU8();
    mode.componentIndex = in.readU8();
    mode.avgBitrateCeilingBps = in.readU32();
    mode.peakBitrateCeilingBps = in.readU32();
    mode.reason = in.readU8();
    mode.terminal = in.readU8();
    mode.remainingMs = in.readU32();
    const std::size_t count = in.readU8();
    // Judged before the reserve and the loop, so the entries are known to fit: a count of 3 needs
    // at least 29 + 18 = 47 bytes.
    if (count > WireFormat::maxModeHistory || length < fixedLength + outcomeLength * count) {
        throw WireError::malformedPayload();
    }
    mode.history.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ModeAttemptOutcome outcome;
        outcome.codec = in.readU8();
        outcome.profile = in.readU8();
        outcome.ladderIndex = in.readU8();
        outcome.frameRate = in.readU8();
        outcome.componentIndex = in.readU8();
        outcome.outcome = in.readU8();
        mode.history.push_back(outcome);
    }
    // With nothing left the rotation stays absent, which is not the same as standard. Of several
    // bytes left, the first is read.
    if (in.remaining() > 0) {
        // A rotation this host does not know shows the picture upright.
        mode.rotation = wireRotationFromRaw(in.readU8()).value_or(WireRotation::standard);
    }
    return mode;
}

} // namespace orvane::transport::payload
