/*
 * Builds the store link for a campaign and hands it to the desktop shell. The campaign word goes
 * into the link twice, both times from the same string, so the two copies agree.
 */
#include "Orvane/ui-main/TabletAppLink.hpp"

#include "Platform/system/Log.hpp"

namespace orvane::TabletAppLink {
namespace {

const platform::Logger log{"TabletAppLink"};

constexpr std::string_view storePage = "https://play.google.com/store/apps/details";
constexpr std::string_view packageName = "com.orvane.tablet";
constexpr std::string_view source = "mac-host";

std::string makeUrl(Campaign campaign) {
    const std::string word(campaignWord(campaign));
    std::string link(storePage);
    link += "?id=";
    link += packageName;
    link += "&utm_source=";
    link += source;
    link += "&utm_campaign=" + word;
    // The same two pairs again as one value, for the store's install referrer.
    link += "&referrer=utm_source%3D";
    link += source;
    // %3D and %26 are the escaped forms of = and &. Unescaped, the & would end the referrer value
    // early and start another parameter of the link itself.
    link += "%26utm_campaign%3D" + word;
    return link;
}

} // namespace

std::string_view campaignWord(Campaign campaign) {
    return campaign == Campaign::qrScan ? "host-qr" : "host-link";
}

const std::string& url(Campaign campaign) {
    // The first call builds both links, and the returned reference stays valid until the process
    // ends.
    static const std::string qr = makeUrl(Campaign::qrScan);
    static const std::string button = makeUrl(Campaign::storeButton);
    return campaign == Campaign::qrScan ? qr : button;
}

void open(Campaign campaign, platform::ApplicationShell& shell) {
    const auto& link = url(campaign);
    if (!shell.openUrl(link)) {
        log.error("could not open the tablet app link: %{public}s", link);
    }
}

} // namespace orvane::TabletAppLink
