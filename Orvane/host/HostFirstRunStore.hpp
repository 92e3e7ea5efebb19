#pragma once

// The two flags that decide whether the main window opens with the first-run guide. An absent
// key reads as false and nothing writes false back. Each read and write goes to the user
// defaults; nothing is cached. Main thread only.

#include "Platform/system/UserDefaults.hpp"

namespace orvane {

class HostFirstRunStore {
public:
    static constexpr const char* welcomeShownKey = "welcomeShown.v1";
    static constexpr const char* tabletEverConnectedKey = "tabletEverConnected.v1";

    // A host that already has paired tablets but never showed the welcome (it was installed
    // before the guide existed) counts as having had a tablet connected.
    HostFirstRunStore(platform::UserDefaults& defaults, bool hasPairedTablets);

    bool welcomeShown() const;
    void setWelcomeShown();
    bool tabletEverConnected() const;
    void setTabletEverConnected();

    // Neither flag is set: a normal launch opens the main window with the guide.
    bool showsFirstRunGuide() const { return !welcomeShown() && !tabletEverConnected(); }

private:
    platform::UserDefaults& defaults_;
};

} // namespace orvane
