#pragma once

#include "Orvane/app/AppDelegate.hpp"

class QWidget;

namespace orvane {

// The "main" scene's window: the main window's view over the delegate's models, with the
// desktop's look read from the settings portal. Made on the first open; the shell keeps it.
QWidget* makeMainWindow(AppDelegate& delegate);

} // namespace orvane
