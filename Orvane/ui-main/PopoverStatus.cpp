/*
 * Turns the host's state into the popover's words by testing conditions in order of precedence,
 * the first match deciding. The pill and the caption share that order: missing permission, then
 * the serving states that override everything else, then the host summary. The facts line works
 * separately, from what the tablet negotiated, and uses the mode summary as its first part.
 */
#include "Orvane/ui-main/PopoverStatus.hpp"

#include "Orvane/negotiation/VideoModePlanner.hpp"
#include "Orvane/shared/Translations.hpp"
#include "OrvaneTransport/VideoLadder.hpp"

#include <vector>

namespace orvane {

StatusPill PopoverStatus::pill() const {
    using C = MenuBarCopy;
    if (permission == ScreenRecordingStatus::notGranted) {
        return {C::pillNeedsPermission, PillTone::warning};
    }
    // Paused, recovering and failed decide the pill by themselves. Idle and streaming leave the
    // switch, so the summary decides for them; a failed host is therefore shown as an error even
    // if its summary still says streaming.
    switch (servingState) {
    case HostServingState::pausedAsleep:
        return {C::pillPaused, PillTone::quiet};
    case HostServingState::recovering:
        return {C::pillRecovering, PillTone::active};
    case HostServingState::failed:
        return {C::pillError, PillTone::error};
    case HostServingState::idle:
    case HostServingState::streaming:
        break;
    }
    if (std::holds_alternative<HostStatusSummary::Idle>(summary.value)) {
        return {C::pillIdle, PillTone::quiet};
    }
    if (std::holds_alternative<HostStatusSummary::Listening>(summary.value)) {
        return {C::pillListening, PillTone::active};
    }
    if (std::holds_alternative<HostStatusSummary::Streaming>(summary.value)) {
        return {C::pillLive, PillTone::active};
    }
    // Reached by a summary that is neither idle, listening nor streaming.
    return {C::pillError, PillTone::error};
}

std::optional<MenuBarCopy> PopoverStatus::caption() const {
    using C = MenuBarCopy;
    if (permission == ScreenRecordingStatus::notGranted) {
        return C::captionNeedsPermission;
    }
    // These are the states for which pill() returns a word straight from the serving state, so the
    // two lists have to change together.
    if (servingState == HostServingState::pausedAsleep ||
        servingState == HostServingState::recovering || servingState == HostServingState::failed) {
        return std::nullopt;
    }
    if (std::holds_alternative<HostStatusSummary::Idle>(summary.value)) {
        // Only a paired tablet counts: a connected one is paired too.
        return pairedTabletName ? C::pillIdle : C::captionWaiting;
    }
    if (std::holds_alternative<HostStatusSummary::Listening>(summary.value)) {
        return C::pillListening;
    }
    if (std::holds_alternative<HostStatusSummary::Streaming>(summary.value)) {
        return C::captionStreaming;
    }
    return std::nullopt;
}

std::string videoModeSummary(const transport::EffectiveMode& mode) {
    std::string_view codec;
    switch (mode.codec) {
    case 1:
        codec = "H.264";
        break;
    case 2:
        codec = "HEVC";
        break;
    default:
        return std::string(text(MenuBarCopy::factsModeUnknown));
    }
    // The index comes with the mode and is checked before it is used on the table; an index equal
    // to the table's size is already out of range.
    if (mode.ladderIndex >= transport::VideoLadder::sizes.size()) {
        return std::string(text(MenuBarCopy::factsModeUnknown));
    }
    const auto size = transport::VideoLadder::sizes[mode.ladderIndex];
    return std::string(codec) + " · " + std::to_string(size.width) + " × " +
           std::to_string(size.height) + " · " + std::to_string(mode.frameRate) + " fps";
}

std::optional<std::string> tabletFactsLine(const std::optional<TabletDecoderFacts>& facts,
                                           std::optional<int> deliveryFramesPerSecond,
                                           std::string_view languageCode) {
    // No facts and a negotiation without a mode both give no line at all. Facts that hold no
    // negotiation give the not-confirmed sentence, the one result that depends on languageCode.
    if (!facts) {
        return std::nullopt;
    }
    const auto* negotiated = std::get_if<TabletDecoderFacts::Negotiated>(&facts->value);
    if (!negotiated) {
        return translatedText(Translations::notConfirmed(), Translations::notConfirmedEnglish,
                              languageCodeOfIdentifier(languageCode));
    }
    if (!negotiated->mode) {
        return std::nullopt;
    }
    const auto& mode = *negotiated->mode;
    // Only 0 goes on to describe the video. Any other value replaces the whole line with a single
    // message, and values without a case of their own, 1 among them, share the exhausted one.
    switch (mode.terminal) {
    case 0:
        break;
    case 2:
        return std::string(text(MenuBarCopy::factsTimedOut));
    case 3:
        return std::string(text(MenuBarCopy::factsNoCommonMode));
    default:
        return std::string(text(MenuBarCopy::factsExhausted));
    }

    // The parts are added in display order: mode, current rate, one reason at most, then the
    // missing confirmation. The mode is always present, which makes front() valid below.
    std::vector<std::string> parts{videoModeSummary(mode)};
    // The current rate appears only when it is below the negotiated one: 45 against 60 adds "now
    // 45 fps", while 60 or more adds nothing.
    if (deliveryFramesPerSecond && *deliveryFramesPerSecond < static_cast<int>(mode.frameRate)) {
        parts.push_back("now " + std::to_string(*deliveryFramesPerSecond) + " fps");
    }
    namespace Reason = VideoModePlanner::Reason;
    switch (VideoModePlanner::modeReasonCode(mode.reason)) {
    case Reason::limitedByTablet:
        parts.emplace_back(text(MenuBarCopy::factsLimitedByTablet));
        break;
    case Reason::afterDecoderProblem:
        parts.emplace_back(text(MenuBarCopy::factsDecoderProblem));
        break;
    case Reason::softwareDecoding:
        parts.emplace_back(text(MenuBarCopy::factsSoftware));
        break;
    case Reason::limitedByMac:
        parts.emplace_back(text(MenuBarCopy::factsLimitedByMac));
        break;
    default:
        break;
    }
    if (negotiated->presentation == TabletPresentation::unconfirmed) {
        parts.emplace_back(text(MenuBarCopy::factsNotConfirmed));
    }
    std::string line = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        line += " · ";
        line += parts[i];
    }
    return line;
}

} // namespace orvane
