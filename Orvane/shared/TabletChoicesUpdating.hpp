#pragma once

#include "Orvane/shared/TabletDisplayChoices.hpp"

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace orvane {

// What the display code needs of the tablets' stored display choices: reading one tablet's
// choices and changing them in the file's root. The choices store implements it; the display
// subsystem reaches the store through this interface only. Every operation runs on the caller's
// thread and never throws.
class TabletChoicesUpdating {
public:
    using Change = std::function<void(TabletDisplayChoices&)>;

    virtual ~TabletChoicesUpdating() = default;

    // The root object of the choices file; an empty object when there is none or it cannot be
    // read (the store logs why).
    virtual nlohmann::json loadRoot() const = 0;
    // The tablet's stored choices (defaults for what is missing or unusable); none when the
    // tablet has no record.
    virtual std::optional<TabletDisplayChoices> choices(const std::string& deviceID) const = 0;
    // Applies `change` to the tablet's choices inside `root`, writing only the fields whose
    // stored form changed. Writes no file. True when `root` changed.
    virtual bool update(nlohmann::json& root, const std::string& deviceID,
                        const Change& change) const = 0;
    // Writes `root` as the choices file; false (logged) on failure.
    virtual bool persist(const nlohmann::json& root) const = 0;
};

} // namespace orvane
