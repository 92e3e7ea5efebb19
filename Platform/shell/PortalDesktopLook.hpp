#pragma once

#include "Platform/shell/DesktopLook.hpp"

#include <map>
#include <memory>
#include <optional>

namespace orvane::platform {

// The desktop's look through the freedesktop settings portal on the session bus: the
// appearance's colour scheme ("org.freedesktop.appearance" "color-scheme": 1 prefers dark,
// 2 prefers light) and the desktop's animation setting ("org.gnome.desktop.interface"
// "enable-animations"), followed through the portal's change signal. Where the portal does not
// answer, or has no preference, the application palette's lightness decides the appearance and
// motion stays on. Needs a QGuiApplication; main thread only.
class PortalDesktopLook final : public DesktopLook {
public:
    PortalDesktopLook();
    ~PortalDesktopLook() override;

    Appearance appearance() const override;
    bool reduceMotion() const override;
    ObserverID addObserver(std::function<void()> observer) override;
    void removeObserver(ObserverID id) override;

private:
    class Receiver;
    void settingChanged();

    std::unique_ptr<Receiver> receiver_;
    std::optional<Appearance> portalAppearance_;
    std::optional<bool> animationsEnabled_;
    std::map<ObserverID, std::function<void()>> observers_;
    ObserverID next_ = 1;
};

} // namespace orvane::platform
