#pragma once

#include "Orvane/shared/TabletPresentation.hpp"
#include "OrvaneTransport/EffectiveMode.hpp"

#include <optional>
#include <variant>

namespace orvane {

// What is known of the connected tablet's decoders and picture. Two facts are equal when both
// are not confirmed, or both negotiated with equal presentations and equal modes (every field
// of the mode, its history and its rotation), or both without a mode.
struct TabletDecoderFacts {
    // The tablet reported its decoders; the mode last issued to it (none before the first).
    struct Negotiated {
        std::optional<transport::EffectiveMode> mode;
        TabletPresentation presentation = TabletPresentation::awaiting;
        bool operator==(const Negotiated&) const = default;
    };
    // It reported none, or they could not be read.
    struct NotConfirmed {
        bool operator==(const NotConfirmed&) const = default;
    };
    std::variant<Negotiated, NotConfirmed> value = NotConfirmed{};
    bool operator==(const TabletDecoderFacts&) const = default;
};

} // namespace orvane
