/*
 * Keeps the registration in force apart from the call log, so withdrawing clears the first and
 * adds an absent entry to the second.
 */
#include "Platform/network/RecordingServiceAdvertiser.hpp"

namespace orvane::platform {

void RecordingServiceAdvertiser::advertise(std::string name, std::string type, std::uint16_t port) {
    current_ = Registration{std::move(name), std::move(type), port};
    calls_.push_back(current_);
}

void RecordingServiceAdvertiser::withdraw() {
    current_.reset();
    calls_.push_back(std::nullopt);
}

} // namespace orvane::platform
