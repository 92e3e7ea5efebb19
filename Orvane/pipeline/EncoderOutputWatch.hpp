#pragma once

#include <cstdint>
#include <optional>

namespace orvane {

// Notices a planned encoder that takes captures but gives nothing back. A window opens at the
// first capture-driven submission (3 s) and at every forced keyframe (2 s); it is judged only
// while captures keep coming without a pause of more than half a second since it opened, and
// is silent when no packet went out after it began. Pacer queue only.
struct EncoderOutputWatch {
    std::optional<std::uint64_t> lastCaptureMicros;
    std::uint64_t continuousSinceMicros = 0;
    std::optional<std::uint64_t> windowStartMicros;
    std::uint64_t windowMicros = 3'000'000;

    static constexpr std::uint64_t pauseMicros = 500'000;
    static constexpr std::uint64_t firstWindowMicros = 3'000'000;
    static constexpr std::uint64_t forcedWindowMicros = 2'000'000;

    // Records a capture-driven submission at `t` and answers whether a whole window has passed
    // under continuous capture without output (`lastOutputMicros`: the last packet sent, 0 for
    // none).
    bool observe(std::uint64_t t, bool forced, std::uint64_t lastOutputMicros);
};

} // namespace orvane
