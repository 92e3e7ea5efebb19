#pragma once

#include "Orvane/shared/TabletPresentation.hpp"
#include "OrvaneTransport/ClientFeatures.hpp"
#include "OrvaneTransport/DecoderReport.hpp"
#include "OrvaneTransport/EffectiveMode.hpp"

#include <optional>
#include <variant>

namespace orvane {

// What a tablet announced in its client-features message, and the effective mode last issued to
// it. Recorded until its session begins, settled from then on.
struct ClientFeatureNegotiation {
    // The tablet reported its decoders, and they could be read.
    struct Negotiated {
        transport::DecoderCapabilities capabilities;
        bool operator==(const Negotiated&) const = default;
    };
    // No decoder flag, or no features message at all.
    struct Legacy {
        bool operator==(const Legacy&) const = default;
    };
    // The decoder flag was set, but the section could not be read.
    struct LimitsUnknown {
        bool operator==(const LimitsUnknown&) const = default;
    };
    using DecoderNegotiation = std::variant<Negotiated, Legacy, LimitsUnknown>;

    bool requestsKeyframes = false;
    DecoderNegotiation decoderNegotiation = Legacy{};
    std::optional<transport::DisplaySection> displaySection;
    bool understandsSessionEnd = false;
    bool understandsGoingToSleep = false;
    // The session has begun; features messages are no longer recorded.
    bool isSettled = false;
    // The last effective mode issued to a negotiated tablet.
    std::optional<transport::EffectiveMode> issuedMode;
    TabletPresentation presentation = TabletPresentation::awaiting;
    // The kinds (bit per kind) already reported for the issued attempt: one of each counts, so
    // that a flood of reports cannot hold the host's queue.
    std::uint8_t reportedKinds = 0;

    static ClientFeatureNegotiation fresh() { return {}; }

    bool isNegotiated() const { return std::holds_alternative<Negotiated>(decoderNegotiation); }

    // Takes a features message while not settled (a later one overwrites what an earlier one
    // said); ignores it once settled. The issued mode and the presentation are not touched.
    void record(const transport::ClientFeatures& features);

    // Remembers a mode issued to a settled, negotiated tablet; a mode of a new attempt (another
    // session token, episode or attempt) waits for the tablet's confirmation again. Records
    // nothing for any other tablet.
    void noteIssued(const transport::EffectiveMode& mode);

    // Whether a decoder report is about the mode now issued, to a settled, negotiated tablet,
    // with a known kind not yet reported for that attempt; the session itself is the caller's
    // test.
    bool acceptsReport(const transport::DecoderReport& report) const;
    // Notes an accepted report's kind for its attempt.
    void noteReported(const transport::DecoderReport& report);
    // What an accepted report says of the picture: kinds 1 and 7 confirm it, kind 6 denies it.
    void notePresentation(const transport::DecoderReport& report);

    bool operator==(const ClientFeatureNegotiation&) const = default;
};

} // namespace orvane
