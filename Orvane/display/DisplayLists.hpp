#pragma once

#include "Orvane/shared/AnchorScreen.hpp"
#include "Orvane/shared/Geometry.hpp"
#include "Orvane/shared/ScreenEdge.hpp"
#include "Platform/displays/DisplayServices.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace orvane {

// A display-list call that failed, with the platform's error code.
class DisplayListError : public std::exception {
public:
    enum class Case { failed };

    explicit DisplayListError(std::int32_t code);

    Case kind() const { return Case::failed; }
    std::int32_t code() const { return code_; }
    // "the display list could not be read (error 1001)"
    std::string description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const DisplayListError& other) const { return code_ == other.code_; }

private:
    std::int32_t code_;
    std::string text_;
};

// The two lists of the display services as list calls.
platform::DisplayListCall activeDisplayList(platform::DisplayServices& services);
platform::DisplayListCall onlineDisplayList(platform::DisplayServices& services);

// The ids of a display list: the count first, then that many; no more than the second call
// reports. Throws DisplayListError when either call fails.
std::vector<std::uint32_t> listDisplays(const platform::DisplayListCall& list);

// Whether `displayID` is on the list; a list that cannot be read counts as empty.
bool displayListContains(std::uint32_t displayID, const platform::DisplayListCall& list);

// A rectangle lying flush against an anchor screen: the screen's key, the screen's edge it
// touches and the offset along that edge from the screen's top-left corner to the
// rectangle's, in points.
struct EdgeContact {
    std::string key;
    ScreenEdge edge = ScreenEdge::right;
    std::int64_t offset = 0;

    bool operator==(const EdgeContact&) const = default;
};

// The screens `rect` lies flush against, in the order of `screens`, after rounding every edge
// to whole points (halves away from zero). No tolerance beyond that rounding; corners and gaps
// give nothing. Screens or rectangles with edges that are not finite touch nothing.
std::vector<EdgeContact> anchoredPositions(const std::vector<AnchorScreen>& screens, Rect rect);

} // namespace orvane
