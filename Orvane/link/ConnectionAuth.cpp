/*
 * Turns a refusal reason into its fixed name; a value outside the enumeration leaves the switch
 * and is named as a mismatch.
 */
#include "Orvane/link/ConnectionAuth.hpp"

namespace orvane::ConnectionAuth {

std::string_view rejectReasonName(RejectReason reason) noexcept {
    switch (reason) {
    case RejectReason::noPinnedCredential:
        return "noPinnedCredential";
    case RejectReason::certMismatch:
        return "certMismatch";
    case RejectReason::expired:
        return "expired";
    }
    return "certMismatch";
}

} // namespace orvane::ConnectionAuth
