/*
 * Builds the alert for a pairing request, runs it modally and turns the index of the chosen button
 * into a decision. The button order set in pairingApprovalAlert and the indexes tested in
 * pairingDecisionForButton must change together, and both depend on the same hasPairedNamesake
 * flag.
 */
#include "Orvane/host/PairingApproval.hpp"

#include "Orvane/shared/DeviceName.hpp"

namespace orvane {

platform::ModalAlert pairingApprovalAlert(const PairingRequest& request) {
    platform::ModalAlert alert;
    alert.messageText = "Allow this device?";
    // The name is the peer's: shown on one line, in an isolate, so that it cannot rearrange or
    // continue the sentence around it.
    alert.name = isolatedName(request.identity.deviceName);
    alert.informativeText = "“" + alert.name + "” wants to connect as your second screen.";
    alert.inputGuard = approvalInputGuard;
    if (request.hasPairedNamesake) {
        alert.informativeText += std::string(" A tablet with this name is already paired. If "
                                             "it’s the same tablet, for ") +
                                 "example after reinstalling Orvane, replace the old pairing. "
                                 "If it’s a different tablet, keep both.";
        alert.buttons = {"Allow and Keep Both", "Allow and Replace", "Deny"};
        // One key for each button, in the same order; K and R tell apart the two buttons that both
        // begin with Allow.
        alert.accessKeys = {'K', 'R', 'D'};
    } else {
        alert.buttons = {"Allow", "Deny"};
        alert.accessKeys = {'A', 'D'};
    }
    return alert;
}

PairingDecision pairingDecisionForButton(int button, bool hasPairedNamesake) {
    if (button == 0) {
        return PairingDecision::allow;
    }
    // Index 1 is Allow and Replace only in the three-button alert; in the two-button one it is
    // Deny, so the flag has to be tested too.
    if (hasPairedNamesake && button == 1) {
        return PairingDecision::allowReplacingNamesakes;
    }
    return PairingDecision::deny;
}

PairingDecision askPairingApproval(platform::ApplicationShell& shell,
                                   const PairingRequest& request) {
    return pairingDecisionForButton(shell.runModalAlert(pairingApprovalAlert(request)),
                                    request.hasPairedNamesake);
}

} // namespace orvane
