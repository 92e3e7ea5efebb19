/*
 * Ties a callback to a token through a heap-held std::stop_callback, which cannot itself be moved
 * as the registration can.
 */
#include "Platform/runtime/Cancellation.hpp"

namespace orvane::platform {

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
    CancellationRegistration registration;
    if (token_.stop_possible()) {
        registration.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(
            token_, std::move(callback));
    }
    return registration;
}

} // namespace orvane::platform
