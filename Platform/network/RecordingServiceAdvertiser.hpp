#pragma once

#include "Platform/network/ServiceAdvertiser.hpp"

#include <optional>
#include <vector>

namespace orvane::platform {

// The advertiser of tests: it records what it was asked and announces nothing.
class RecordingServiceAdvertiser final : public ServiceAdvertiser {
public:
    struct Registration {
        std::string name;
        std::string type;
        std::uint16_t port = 0;
        bool operator==(const Registration&) const = default;
    };

    void advertise(std::string name, std::string type, std::uint16_t port) override;
    void withdraw() override;

    // The registration in force, absent when none is.
    const std::optional<Registration>& current() const { return current_; }
    // Every call in order: the registration for advertise, absent for withdraw.
    const std::vector<std::optional<Registration>>& calls() const { return calls_; }

private:
    std::optional<Registration> current_;
    std::vector<std::optional<Registration>> calls_;
};

} // namespace orvane::platform
