#pragma once

// The arrangement canvas's miniature of the screens and the tablet as plain numbers: one
// uniform scale, every drawn frame inside a given area, and the two origins that map drawn points
// back to global display points (global = (drawn − drawnOrigin) / scale + globalOrigin). Pure.

#include "Orvane/shared/Geometry.hpp"
#include "OrvaneTransport/WireEnums.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

struct LayoutScreen {
    std::uint32_t displayID = 0;
    std::string name;
    Rect bounds;
    bool isBuiltin = false;

    bool operator==(const LayoutScreen&) const = default;
};

struct LayoutTablet {
    Rect bounds;
    transport::WireRotation rotation = transport::WireRotation::standard;

    bool operator==(const LayoutTablet&) const = default;
};

enum class DrawnScreenKind { laptop, monitor };

struct DrawnScreen {
    std::uint32_t displayID = 0;
    std::string name;
    Rect frame;
    DrawnScreenKind kind = DrawnScreenKind::monitor;
    // The stand or base runs into another screen or the tablet and is drawn faded.
    bool standFades = false;

    bool operator==(const DrawnScreen&) const = default;
};

struct DrawnTablet {
    Rect frame;
    // Portrait: rotated by 90 or 270 degrees.
    bool isUpright = false;

    bool operator==(const DrawnTablet&) const = default;
};

struct LayoutFit {
    double scale = 0;
    Point drawnOrigin;

    bool operator==(const LayoutFit&) const = default;
};

struct DisplayLayout {
    // Drawn points per global point; 0 for the empty layout.
    double scale = 0;
    std::vector<DrawnScreen> screens;
    std::optional<DrawnTablet> tablet;
    Point globalOrigin;
    Point drawnOrigin;
    // The tablet's top edge lies on a built-in screen's bottom edge, overlapping it by a point.
    bool tabletIsBelowLaptop = false;

    bool operator==(const DisplayLayout&) const = default;

    // The miniature for an area `width` × `height` points.
    static DisplayLayout compute(const std::vector<LayoutScreen>& screens,
                                 const std::optional<LayoutTablet>& tablet, double width,
                                 double height);
    // The stand of a monitor or the base of a laptop under `bounds`, in global points, tall
    // enough to be 4 drawn points at `scale`.
    static Rect standRect(bool isMonitor, const Rect& bounds, double scale);
    // Fits `content` into the area with the bottom `reserve` points left free, centred.
    static LayoutFit fit(const Rect& content, double width, double height, double reserve);

    Point toGlobal(Point drawn) const;
    Point toDrawn(Point global) const;
};

} // namespace orvane
