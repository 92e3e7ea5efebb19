/*
 * Reads and writes the first-run flags straight in the user defaults, and settles one of them at
 * construction.
 */
#include "Orvane/host/HostFirstRunStore.hpp"

namespace orvane {

HostFirstRunStore::HostFirstRunStore(platform::UserDefaults& defaults, bool hasPairedTablets)
    : defaults_(defaults) {
    // With paired tablets and no welcome shown, this sets the second flag, so showsFirstRunGuide()
    // answers false from the first launch on.
    if (hasPairedTablets && !welcomeShown()) {
        setTabletEverConnected();
    }
}

bool HostFirstRunStore::welcomeShown() const {
    return defaults_.boolean(welcomeShownKey);
}

void HostFirstRunStore::setWelcomeShown() {
    defaults_.setBool(welcomeShownKey, true);
}

bool HostFirstRunStore::tabletEverConnected() const {
    return defaults_.boolean(tabletEverConnectedKey);
}

void HostFirstRunStore::setTabletEverConnected() {
    defaults_.setBool(tabletEverConnectedKey, true);
}

} // namespace orvane
