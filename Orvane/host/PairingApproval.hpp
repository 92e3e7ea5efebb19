#pragma once

// The question the user answers when an unknown tablet identifies itself: a modal alert whose
// buttons map to the stream server's pairing decision. The tablet's name comes from the tablet
// and is shown as plain text only.

#include "Orvane/link/PairingRequest.hpp"
#include "Platform/shell/ApplicationShell.hpp"

#include <chrono>

namespace orvane {

// The question comes up without taking the keyboard, and takes no key and no click until it has
// had this long without one, each question afresh: it may come up while the user types, holds a
// key or clicks in another window, or in the place of a question that has just gone, and its
// default button allows. Where the keyboard follows the pointer, typing meant for another window
// reaches it after any pause, so its buttons take plain keys only once the user has clicked into
// it; from the keyboard alone it is answered with Alt and a button's underlined letter: Alt+A
// allows, Alt+D denies (with a paired namesake Alt+K keeps both, Alt+R replaces).
inline constexpr std::chrono::milliseconds approvalInputGuard{1000};

platform::ModalAlert pairingApprovalAlert(const PairingRequest& request);
// The first button allows; with a paired namesake the second allows replacing it; every other
// answer (the last button, or the alert closed otherwise) denies.
PairingDecision pairingDecisionForButton(int button, bool hasPairedNamesake);

// The stream server's approval handler: runs the alert modally on the main thread.
PairingDecision askPairingApproval(platform::ApplicationShell& shell,
                                   const PairingRequest& request);

} // namespace orvane
