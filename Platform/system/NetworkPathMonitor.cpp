/*
 * Answers whether the network is up by mapping Qt's reachability to the monitor's own enum and
 * letting one rule decide. start must come first; before it, after cancel, or without a backend,
 * the state counts as unknown and therefore as up.
 */
#include "Platform/system/NetworkPathMonitor.hpp"

#include <QNetworkInformation>

namespace orvane::platform {

void QtNetworkPathMonitor::start() {
    if (started_) {
        return;
    }
    // Set before loading, so a failed load is not tried again until cancel and another start.
    started_ = true;
    // An instance that already exists is used as it is, whoever loaded it.
    backendLoaded_ =
        QNetworkInformation::instance() != nullptr ||
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
}

void QtNetworkPathMonitor::cancel() {
    // The backend is process-wide and may serve others; only this monitor stops reading it.
    started_ = false;
}

bool QtNetworkPathMonitor::satisfies(Reachability reachability) {
    return reachability != Reachability::disconnected;
}

bool QtNetworkPathMonitor::isSatisfied() const {
    if (!started_ || !backendLoaded_) {
        return satisfies(Reachability::unknown);
    }
    auto* information = QNetworkInformation::instance();
    // Fetched and checked on each call, since the instance may be gone after start found it.
    if (!information) {
        return satisfies(Reachability::unknown);
    }
    switch (information->reachability()) {
    case QNetworkInformation::Reachability::Disconnected:
        return satisfies(Reachability::disconnected);
    case QNetworkInformation::Reachability::Local:
        return satisfies(Reachability::local);
    case QNetworkInformation::Reachability::Site:
        return satisfies(Reachability::site);
    case QNetworkInformation::Reachability::Online:
        return satisfies(Reachability::online);
    case QNetworkInformation::Reachability::Unknown:
        break;
    }
    return satisfies(Reachability::unknown);
}

} // namespace orvane::platform
