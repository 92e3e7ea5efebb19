/*
 * Turns a stop reason and the tablet's feature flags into an optional closing message, which
 * decides how the session ends. With a message, the listener and client go first and the message
 * follows on the saved connection; without one, the server is simply stopped.
 */
#include "Orvane/host/TabletSessionEnd.hpp"

#include <utility>

namespace orvane {

std::optional<transport::SessionEnd> sessionEndFor(StreamStopReason reason,
                                                   const ClientFeatureNegotiation& features,
                                                   transport::HostSide sleepSide) {
    switch (reason) {
    case StreamStopReason::user:
        if (features.understandsSessionEnd) {
            return transport::SessionEnd{transport::SessionEndReason::sharingStopped,
                                         transport::HostSide::unknown};
        }
        return std::nullopt;
    case StreamStopReason::sleep:
        if (features.understandsGoingToSleep) {
            return transport::SessionEnd{transport::SessionEndReason::goingToSleep, sleepSide};
        }
        return std::nullopt;
    case StreamStopReason::restartRequired:
        return std::nullopt;
    }
    // Reached only if reason holds a value outside the enumerators; with no default case,
    // compilers can warn about a newly added reason that is not handled here.
    return std::nullopt;
}

void endTabletSession(VideoStreamServer& server, const transport::SessionEnd& end,
                      std::function<void()> completion) {
    // Kept before the drop, which forgets it without closing it.
    auto connection = server.connection();
    server.cancelListener();
    server.dropClient();
    server.sendSessionEnd(end.reason, end.side, std::move(connection), std::move(completion));
}

void endTabletSessionForStop(VideoStreamServer& server, StreamStopReason reason,
                             transport::HostSide sleepSide) {
    if (server.connection()) {
        // A connected tablet lacking the needed flag falls through to the plain stop, as does
        // every restartRequired stop.
        if (auto end = sessionEndFor(reason, server.clientFeatures(), sleepSide)) {
            endTabletSession(server, *end, {});
            return;
        }
    }
    server.stop();
}

} // namespace orvane
