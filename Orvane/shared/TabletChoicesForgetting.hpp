#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace orvane {

// What the trusted-device store needs of the tablets' stored display choices: when pairings
// are removed, their choices go too. The choices store implements it; the link reaches it
// through this interface only. Every operation runs on the caller's thread and never throws.
class TabletChoicesForgetting {
public:
    virtual ~TabletChoicesForgetting() = default;

    // The root object of the choices file; an empty object when there is none or it cannot be
    // read (the store logs why).
    virtual nlohmann::json loadRoot() const = 0;
    // Removes the records of `ids` (compared under canonical equivalence) from `root` and the
    // ids from the move-over snapshot's eligible list. Writes nothing. True when `root`
    // changed.
    virtual bool forgetTablets(nlohmann::json& root, const std::vector<std::string>& ids) const = 0;
    // Writes `root` as the choices file; false (logged) on failure.
    virtual bool persist(const nlohmann::json& root) const = 0;
};

} // namespace orvane
