#include "Platform/video/RateReopening.hpp"

#include <algorithm>
#include <utility>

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

// A fall that ends this close below where a rise started goes back to it.
constexpr double backToTheStart = 0.9;

} // namespace

double RateReopening::peak(const Rate& rate) {
    if (rate.limit) {
        return static_cast<double>(rate.limit->bytes) * 8.0 / rate.limit->seconds;
    }
    return rate.average ? static_cast<double>(*rate.average) : 0.0;
}

int RateReopening::reopeningsWithinAMinute(std::int64_t micros) const {
    return static_cast<int>(std::ranges::count_if(recent_, [micros](const auto& at) {
        return at && micros - *at < minuteMicros;
    }));
}

bool RateReopening::shouldReopen(std::int64_t micros, const Rate& wanted, bool keyframeComing,
                                 bool periodicCadence) {
    if (riseSince_ && micros - *riseSince_ >= heldRiseMicros) {
        // The last rise held: the link carries it.
        if (holdoff_ > 0) {
            holdoff_ = std::max(holdoff_ / 2, firstHoldoffMicros);
        }
        riseSince_.reset();
    }
    if (wanted != lastWanted_) {
        lastWanted_ = wanted;
        wantedSince_ = micros;
    }
    const bool startsLink = linkStarting_ && keyframeComing;
    if (startsLink) {
        linkStarting_ = false;
    }
    if (wanted == opened_ || wanted == refused_) {
        return false;
    }
    const double wantedPeak = peak(wanted);
    const double openedPeak = peak(opened_);
    const bool raise = wantedPeak > openedPeak;
    const bool enough = differsByATenth(asDouble(wanted.average), asDouble(opened_.average)) ||
                        differsByATenth(wantedPeak, openedPeak);
    if (!enough) {
        // A change smaller than a tenth is not worth a new encoder.
        return false;
    }
    if (startsLink) {
        // The new link's stream starts with this keyframe anyway.
        linkStartReopening_ = true;
        return true;
    }
    const int spent = reopeningsWithinAMinute(micros);
    if (spent >= (raise ? reopeningsBeforeARise + 1 : reopeningsPerMinute)) {
        return false;
    }
    if (periodicCadence && !keyframeComing) {
        return false;
    }
    // A fall soon after a fall is the same descent going on at a pace the link sets: it waits,
    // as a rise does, for the rate wanted to settle.
    const bool fallenLately = lastFall_ && micros - *lastFall_ < riseAfterFallMicros;
    if (micros - wantedSince_ <
        (raise || fallenLately ? riseSteadyMicros : fallSteadyMicros)) {
        return false;
    }
    if (raise && ((descentSince_ && micros - *descentSince_ < riseAfterFallMicros) ||
                  (takenBackAt_ && micros - *takenBackAt_ < holdoff_))) {
        return false;
    }
    return true;
}

void RateReopening::reopened(std::int64_t micros, const Rate& rate) {
    const double from = peak(opened_);
    const double to = peak(rate);
    if (std::exchange(linkStartReopening_, false)) {
        // Where a new link starts: neither a rise nor a fall, and it goes with the keyframe that
        // the link's start brings, so it is not counted against the link's rate changes.
        opened_ = rate;
        return;
    }
    if (to > from) {
        if (!riseSince_) {
            // A climb in two rises is tried from where the first one started.
            riseSince_ = micros;
            riseFromPeak_ = from;
        }
    } else {
        if (riseSince_ && to >= backToTheStart * riseFromPeak_) {
            // It takes back a rise: the link did not carry it.
            holdoff_ = std::clamp(holdoff_ * 2, firstHoldoffMicros, lastHoldoffMicros);
            takenBackAt_ = micros;
        }
        riseSince_.reset();
        if (!lastFall_ || micros - *lastFall_ >= riseAfterFallMicros) {
            descentSince_ = micros;
        }
        lastFall_ = micros;
    }
    std::shift_right(recent_.begin(), recent_.end(), 1);
    recent_.front() = micros;
    opened_ = rate;
}

void RateReopening::refused(const Rate& rate) {
    refused_ = rate;
}

void RateReopening::newLink() {
    RateReopening fresh(opened_);
    fresh.refused_ = refused_;
    fresh.linkStarting_ = true;
    *this = fresh;
}

} // namespace orvane::platform
