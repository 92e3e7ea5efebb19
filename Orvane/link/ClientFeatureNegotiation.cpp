/*
 * Collects what a tablet announces until its session settles, then tracks the issued mode and
 * which decoder reports count for it. A caller asks acceptsReport first and then passes the report
 * to noteReported and notePresentation; those two do not check the attempt or the session state
 * themselves.
 */
#include "Orvane/link/ClientFeatureNegotiation.hpp"

#include "OrvaneTransport/WireFormat.hpp"

namespace orvane {

namespace {
constexpr std::uint8_t firstReportKind = 1;
constexpr std::uint8_t lastReportKind = 7;
constexpr std::uint8_t kindUnconfirmed = 6;

bool sameAttempt(const transport::EffectiveMode& mode, std::uint32_t sessionToken,
                 std::uint16_t episode, std::uint16_t attempt) {
    return mode.sessionToken == sessionToken && mode.episode == episode && mode.attempt == attempt;
}
} // namespace

void ClientFeatureNegotiation::record(const transport::ClientFeatures& features) {
    if (isSettled) {
        return;
    }
    namespace format = transport::WireFormat;
    requestsKeyframes = (features.flags & format::featureRequestsKeyframes) != 0;
    if ((features.flags & format::featureDecoderCapabilities) == 0) {
        decoderNegotiation = Legacy{};
    } else if (features.decoderCapabilities) {
        decoderNegotiation = Negotiated{*features.decoderCapabilities};
    } else {
        decoderNegotiation = LimitsUnknown{};
    }
    displaySection = features.display;
    understandsSessionEnd = (features.flags & format::featureUnderstandsSessionEnd) != 0;
    understandsGoingToSleep = (features.flags & format::featureUnderstandsGoingToSleep) != 0;
}

void ClientFeatureNegotiation::noteIssued(const transport::EffectiveMode& mode) {
    if (!isSettled || !isNegotiated()) {
        return;
    }
    // Reissuing a mode within the same attempt keeps the presentation and the reported kinds, so a
    // kind already counted does not become acceptable again.
    if (!issuedMode || !sameAttempt(*issuedMode, mode.sessionToken, mode.episode, mode.attempt)) {
        presentation = TabletPresentation::awaiting;
        reportedKinds = 0;
    }
    issuedMode = mode;
}

bool ClientFeatureNegotiation::acceptsReport(const transport::DecoderReport& report) const {
    // The range test comes before the shift and keeps the bit inside the eight-bit mask: kind 3
    // tests 0x08, kind 7 tests 0x80.
    return isSettled && isNegotiated() && issuedMode && issuedMode->terminal == 0 &&
           report.kind >= firstReportKind && report.kind <= lastReportKind &&
           (reportedKinds & (1U << report.kind)) == 0 &&
           sameAttempt(*issuedMode, report.sessionToken, report.episode, report.attempt);
}

void ClientFeatureNegotiation::noteReported(const transport::DecoderReport& report) {
    if (report.kind >= firstReportKind && report.kind <= lastReportKind) {
        reportedKinds = static_cast<std::uint8_t>(reportedKinds | (1U << report.kind));
    }
}

void ClientFeatureNegotiation::notePresentation(const transport::DecoderReport& report) {
    // Kinds 2 to 5 leave the presentation as it was.
    if (report.kind == 1 || report.kind == lastReportKind) {
        presentation = TabletPresentation::confirmed;
    } else if (report.kind == kindUnconfirmed) {
        presentation = TabletPresentation::unconfirmed;
    }
}

} // namespace orvane
