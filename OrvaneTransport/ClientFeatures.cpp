/*
 * Encodes and decodes a flags word followed by two optional sections. Writing goes by which
 * sections are present, reading by which flag bits are set. The decoder section comes first, and
 * its total of profile entries fixes how many masks the display section must carry. A payload too
 * short for the flags throws, while a malformed section only leaves its optional empty, so the
 * flags stay usable. size must match write byte for byte, because the frame header is written from
 * it beforehand.
 */
#include "OrvaneTransport/ClientFeatures.hpp"

#include "OrvaneTransport/EncodeLimitError.hpp"
#include "OrvaneTransport/PayloadCodec.hpp"
#include "OrvaneTransport/SectionReader.hpp"
#include "OrvaneTransport/WireError.hpp"

#include <array>

namespace orvane::transport::payload {

namespace {

// Compared for equality on reading: a section with another version counts as absent, and a display
// section behind it is then not read either.
constexpr std::uint8_t decoderSectionVersion = 1;
// The display section's length byte counts 9 + 2n bytes, so n cannot exceed 123.
constexpr std::size_t maxTallPointMasks = (0xFF - 9) / 2;

// The fixed 10 bytes are the version, two 32-bit words and the component count. One component with
// two profiles makes 10 + 9 + 8 = 27.
std::size_t decoderSectionSize(const DecoderCapabilities& section) noexcept {
    std::size_t total = 10;
    for (const auto& component : section.components) {
        total += 9 + 4 * component.profiles.size();
    }
    return total;
}

// Sums over all components: 3 profiles in one and 2 in another make 5 expected masks.
std::size_t profileEntryCount(const DecoderCapabilities& section) noexcept {
    std::size_t total = 0;
    for (const auto& component : section.components) {
        total += component.profiles.size();
    }
    return total;
}

void writeDecoderSection(const DecoderCapabilities& section, WireWriter& out) {
    out.writeU8(decoderSectionVersion);
    out.writeU32(section.tabletVersionCode);
    out.writeU32(section.sessionToken);
    out.writeCount8(section.components.size(), "DecoderCapabilities.components");
    for (const auto& component : section.components) {
        out.writeU8(component.index);
        out.writeU8(component.codec);
        out.writeU8(component.decoderClass);
        out.writeU8(component.flags);
        out.writeU32(component.maxBitrateBps);
        out.writeCount8(component.profiles.size(), "DecoderComponentCapability.profiles");
        for (const auto& entry : component.profiles) {
            out.writeU8(entry.profile);
            out.writeU8(entry.maxLevel);
            out.writeU16(entry.pointMask);
        }
    }
}

void writeDisplaySection(const DisplaySection& section, WireWriter& out) {
    const std::size_t count = section.tallPointMasks.size();
    // Checked before the section's first byte, because the length is narrowed to 8 bits below: 124
    // masks would give 257, which would be stored as 1.
    if (count > maxTallPointMasks) {
        throw EncodeLimitError("DisplaySection.tallPointMasks", count, maxTallPointMasks);
    }
    // The length does not count its own byte: 5 masks give 19, and the section takes 20 bytes.
    out.writeU8(static_cast<std::uint8_t>(9 + 2 * count));
    out.writeU16(section.panelLongPx);
    out.writeU16(section.panelShortPx);
    out.writeU16(section.glassLongTenthMm);
    out.writeU16(section.glassShortTenthMm);
    out.writeU8(static_cast<std::uint8_t>(count));
    for (const std::uint16_t mask : section.tallPointMasks) {
        out.writeU16(mask);
    }
}

// Every failed condition makes the whole section absent; nothing after it is read. Each group
// of fields is taken from the budget as a whole before it is read, so the reads below always
// yield a value.
std::optional<DecoderCapabilities> readDecoderSection(SectionReader& in) {
    const auto version = in.readU8();
    // The eight bytes cover the two 32-bit reads that follow; the count after them is checked on
    // its own.
    if (!version || *version != decoderSectionVersion || in.budget() < 8) {
        return std::nullopt;
    }
    DecoderCapabilities section;
    section.tabletVersionCode = *in.readU32();
    section.sessionToken = *in.readU32();
    const auto componentCount = in.readU8();
    if (!componentCount || *componentCount > WireFormat::maxDecoderComponents) {
        return std::nullopt;
    }
    // One slot for each 8-bit value, so a byte from the wire can index the table without a range
    // check.
    std::array<bool, 256> indexSeen{};
    section.components.reserve(*componentCount);
    for (std::size_t c = 0; c < *componentCount; ++c) {
        // Nine bytes are the four single-byte fields, the 32-bit bitrate and the profile count.
        if (in.budget() < 9) {
            return std::nullopt;
        }
        DecoderComponentCapability component;
        component.index = *in.readU8();
        component.codec = *in.readU8();
        component.decoderClass = *in.readU8();
        component.flags = *in.readU8();
        component.maxBitrateBps = *in.readU32();
        const std::uint8_t profileCount = *in.readU8();
        if (profileCount > WireFormat::maxDecoderProfiles) {
            return std::nullopt;
        }
        std::array<bool, 256> profileSeen{};
        component.profiles.reserve(profileCount);
        for (std::size_t p = 0; p < profileCount; ++p) {
            if (in.budget() < 4) {
                return std::nullopt;
            }
            DecoderProfileCapability entry;
            entry.profile = *in.readU8();
            entry.maxLevel = *in.readU8();
            entry.pointMask = *in.readU16();
            // A repeated profile rejects the section. The table is new for each component, so two
            // components may list the same profile.
            if (profileSeen[entry.profile]) {
                return std::nullopt;
            }
            profileSeen[entry.profile] = true;
            component.profiles.push_back(entry);
        }
        // Tested before the move below, which gives the component's contents away.
        if (indexSeen[component.index]) {
            return std::nullopt;
        }
        indexSeen[component.index] = true;
        section.components.push_back(std::move(component));
    }
    return section;
}

std::optional<DisplaySection> readDisplaySection(SectionReader& in, std::size_t expectedMasks) {
    const auto length = in.readU8();
    // The length byte is already taken from the budget, so it is compared with what follows it.
    // The nine bytes cover the four 16-bit fields and the mask count.
    if (!length || *length > in.budget() || in.budget() < 9) {
        return std::nullopt;
    }
    DisplaySection section;
    section.panelLongPx = *in.readU16();
    section.panelShortPx = *in.readU16();
    section.glassLongTenthMm = *in.readU16();
    section.glassShortTenthMm = *in.readU16();
    const std::size_t count = *in.readU8();
    // The count must match the decoder section exactly, since masks are paired with profile
    // entries by position. The length may be larger than needed: with 5 masks, 19 is the minimum,
    // and further bytes are left unread.
    if (count != expectedMasks || *length < 9 + 2 * count || in.budget() < 2 * count) {
        return std::nullopt;
    }
    section.tallPointMasks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        section.tallPointMasks.push_back(*in.readU16());
    }
    return section;
}

} // namespace

// The 4 is the flags word. The display section's 10 is its length byte plus the nine fixed bytes
// that byte counts.
std::size_t size(const ClientFeatures& message) noexcept {
    std::size_t total = 4;
    if (message.decoderCapabilities) {
        total += decoderSectionSize(*message.decoderCapabilities);
    }
    if (message.display) {
        total += 10 + 2 * message.display->tallPointMasks.size();
    }
    return total;
}

// Sections are written by presence; the flags are written as stored.
void write(const ClientFeatures& message, WireWriter& out) {
    out.writeU32(message.flags);
    if (message.decoderCapabilities) {
        writeDecoderSection(*message.decoderCapabilities, out);
    }
    if (message.display) {
        writeDisplaySection(*message.display, out);
    }
}

ClientFeatures readClientFeatures(WireReader& in) {
    if (in.payloadLength() < 4) {
        throw WireError::malformedPayload();
    }
    ClientFeatures features;
    features.flags = in.readU32();
    // One reader and one budget serve both sections, so the display section starts where the
    // decoder section ended.
    SectionReader sections(in, in.remaining());
    const bool decoderAnnounced = (features.flags & WireFormat::featureDecoderCapabilities) != 0;
    if (decoderAnnounced) {
        features.decoderCapabilities = readDecoderSection(sections);
    }
    // The display section lies behind the decoder section: when that could not be read, where
    // the display section begins is unknown.
    const bool displayReachable = !decoderAnnounced || features.decoderCapabilities.has_value();
    if ((features.flags & WireFormat::featureDisplaySection) != 0 && displayReachable) {
        // Without a decoder section the expected count is 0, so a display section is accepted only
        // with an empty mask list.
        const std::size_t expectedMasks =
            features.decoderCapabilities ? profileEntryCount(*features.decoderCapabilities) : 0;
        features.display = readDisplaySection(sections, expectedMasks);
    }
    return features;
}

} // namespace orvane::transport::payload
