#pragma once

// The tablet app's page in the store, and opening it. Two links that differ only in their
// campaign word tell the store's statistics whether a visit came from the QR code or from a
// button. Main thread only; logs under "TabletAppLink".

#include "Platform/shell/ApplicationShell.hpp"

#include <string>
#include <string_view>

namespace orvane {

namespace TabletAppLink {

enum class Campaign {
    qrScan,      // the link in the QR code: "host-qr"
    storeButton, // the link the store buttons open: "host-link"
};

std::string_view campaignWord(Campaign campaign);

// The link's absolute text, made once per campaign.
const std::string& url(Campaign campaign);

// Opens the link with the desktop's handler for web links; a link nobody took is logged once and
// not retried.
void open(Campaign campaign, platform::ApplicationShell& shell);

} // namespace TabletAppLink

} // namespace orvane
