#pragma once

#include <string_view>

namespace orvane::ConnectionAuth {

// Why a tablet that identified itself was refused.
enum class RejectReason {
    noPinnedCredential, // paired, but no certificate is stored for it
    certMismatch,       // the certificate is missing, differs from the handshake's or the pin
    expired,            // the presented certificate is past its not-after date
};

// The case's name, as the refusal log line shows it ("certMismatch").
std::string_view rejectReasonName(RejectReason reason) noexcept;

} // namespace orvane::ConnectionAuth
