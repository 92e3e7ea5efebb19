/*
 * Joins the main window's view to the delegate's models and a desktop look of its own, with
 * construction order doing the work: the look exists before the view that takes it.
 */
#include "Orvane/app/MainWindowScene.hpp"

#include "Orvane/shared/ReferenceDate.hpp"
#include "Orvane/ui-main/MainWindowView.hpp"
#include "Platform/shell/PortalDesktopLook.hpp"

#include <memory>

namespace orvane {
namespace {

// Holds the look so that it is made before the view and outlives it.
struct LookHolder {
    std::unique_ptr<platform::PortalDesktopLook> look =
        std::make_unique<platform::PortalDesktopLook>();
};

// Bases are built from left to right and destroyed in reverse, so `LookHolder` has to stay first.
// A data member would be made only after the view's constructor had used it.
class MainWindow final : private LookHolder, public MainWindowView {
public:
    explicit MainWindow(AppDelegate& delegate)
        : MainWindowView(collaborators(delegate, *look)) {}

private:
    // Static because it runs before the view base exists. It calls through `videoStreamServer()`
    // unchecked, so the delegate must have its server by then.
    static Collaborators collaborators(AppDelegate& delegate, platform::DesktopLook& look) {
        const AppEnvironment& env = delegate.environment();
        return Collaborators{
            .model = delegate.hostState(),
            .presenter = delegate.mainWindowPresenter(),
            .loginItem = delegate.loginItemSetting(),
            .firstRunStore = delegate.firstRunStore(),
            .trustedStore = delegate.videoStreamServer()->trustedStore(),
            .saveDevices = VideoStreamServer::savingTo(env.folder, env.defaults),
            .displaySettings = delegate.displaySettingsEntry(),
            .updates = &delegate.updateController(),
            .openWindows = delegate.openAppWindows(),
            .shell = env.shell,
            .look = look,
            .clock = [] { return ReferenceDateClock::now().time_since_epoch().count(); },
        };
    }
};

} // namespace

QWidget* makeMainWindow(AppDelegate& delegate) {
    // Created without a parent, so the caller has to take charge of its lifetime.
    return new MainWindow(delegate);
}

} // namespace orvane
