/*
 * Converts link kinds to text and back; parsing compares against the same texts that writing
 * produces, so the two cannot drift apart, and an unmatched text gives nullopt.
 */
#include "Orvane/pipeline/TuningProfile.hpp"

namespace orvane {

std::string_view tuningProfileText(TuningProfile profile) noexcept {
    switch (profile) {
    case TuningProfile::wireless:
        return "wireless";
    case TuningProfile::cable:
        return "cable";
    }
    return "wireless";
}

std::optional<TuningProfile> tuningProfileFromText(std::string_view text) noexcept {
    for (const auto profile : allTuningProfiles) {
        if (tuningProfileText(profile) == text) {
            return profile;
        }
    }
    return std::nullopt;
}

} // namespace orvane
