#include "Platform/video/RateReopening.hpp"

#include <algorithm>

namespace orvane::platform {

namespace {

bool differsByATenth(std::optional<double> a, std::optional<double> b) {
    if (!a || !b || *a <= 0 || *b <= 0) {
        return a.has_value() != b.has_value();
    }
    return std::max(*a, *b) >= 1.1 * std::min(*a, *b);
}

std::optional<double> asDouble(std::optional<std::int64_t> value) {
    return value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt;
}

} // namespace

double RateReopening::peak(const Rate& rate) {
    if (rate.limit) {
        return static_cast<double>(rate.limit->bytes) * 8.0 / rate.limit->seconds;
    }
    return rate.average ? static_cast<double>(*rate.average) : 0.0;
}

bool RateReopening::shouldReopen(std::int64_t micros, const Rate& wanted, bool keyframeComing,
                                 bool periodicCadence) {
    if (riseSince_ && micros - *riseSince_ >= heldRiseMicros) {
        // The last rise held: the link carries it.
        holdoff_ /= 2;
        riseSince_.reset();
    }
    if (wanted != lastWanted_) {
        lastWanted_ = wanted;
        wantedSince_ = micros;
    }
    if (wanted == opened_ || wanted == refused_) {
        return false;
    }
    const double wantedPeak = peak(wanted);
    const double openedPeak = peak(opened_);
    const bool raise = wantedPeak > openedPeak;
    const bool enough = differsByATenth(asDouble(wanted.average), asDouble(opened_.average)) ||
                        differsByATenth(wantedPeak, openedPeak);
    if (raise && lastReopen_ && micros - *lastReopen_ < holdoff_) {
        return false;
    }
    // A keyframe that comes anyway takes a fall with it at no further cost: the link is short
    // now, and a forced keyframe is what a short link sends.
    if (!raise && keyframeComing) {
        return true;
    }
    // A rise, or a fall soon after a fall that went with the link's back-off, waits until the
    // rate wanted has held still: a climb or a descent of a step a second costs one reopening.
    const bool steadyFirst =
        raise || (lastFall_ && lastReopen_ == lastFall_ && micros - *lastFall_ < holdoff_);
    if (steadyFirst && micros - wantedSince_ < riseSteadyMicros) {
        return false;
    }
    if (keyframeComing) {
        return true;
    }
    if (periodicCadence || !enough) {
        return false;
    }
    return steadyFirst || micros - wantedSince_ >= fallFollowMicros;
}

void RateReopening::reopened(std::int64_t micros, const Rate& rate) {
    const bool raise = peak(rate) > peak(opened_);
    if (raise) {
        riseSince_ = riseSince_.value_or(micros);
    } else {
        if (riseSince_) {
            // It takes back a rise: the link did not carry it.
            holdoff_ = std::clamp(holdoff_ * 2, firstHoldoffMicros, lastHoldoffMicros);
        }
        riseSince_.reset();
        lastFall_ = micros;
    }
    lastReopen_ = micros;
    opened_ = rate;
}

void RateReopening::refused(const Rate& rate) {
    refused_ = rate;
}

} // namespace orvane::platform
