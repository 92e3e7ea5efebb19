#pragma once

// Ending the session with the tablet when the host itself ends it: which session-end message a
// stop gives, and the sequence that sends it (the listener goes first, so that no tablet
// arrives meanwhile; the connection is dropped from the session, told, and closed by the
// session-end handoff once the message has gone, or after a short grace). Used by the stream
// host's stop and by the quit. Main thread only.

#include "Orvane/link/ClientFeatureNegotiation.hpp"
#include "Orvane/link/VideoStreamServer.hpp"
#include "OrvaneTransport/SessionEnd.hpp"

#include <functional>
#include <optional>

namespace orvane {

// Why the stream host stops a session.
enum class StreamStopReason {
    // The user's Stop: sharingStopped, side unknown, to a tablet that understands session ends.
    user,
    // Before the system sleeps: goingToSleep with the sleep side, to a tablet that understands
    // going to sleep.
    sleep,
    // Too many encoders hung: never a message.
    restartRequired,
};

// The message the tablet gets for `reason`; none when its features lack the flag it needs (a
// tablet that knows sharingStopped but not goingToSleep hears nothing before sleep).
std::optional<transport::SessionEnd> sessionEndFor(StreamStopReason reason,
                                                   const ClientFeatureNegotiation& features,
                                                   transport::HostSide sleepSide);

// Cancels the server's listener (withdrawing its advertisement), drops the client (reported as
// droppedByHost) and sends `end` on the connection that was current. The connection is cancelled
// and `completion` runs once, when the send completes or 0.3 s after it was handed over. Without
// a connection only the listener and the client go, and `completion` runs at once.
void endTabletSession(VideoStreamServer& server, const transport::SessionEnd& end,
                      std::function<void()> completion);

// The tablet's part of a session stop: a connected tablet whose features take the reason's
// message is told (without waiting for the send); any other connection is closed at once with
// the server's stop, as is the listener when no tablet is connected. `sleepSide` is used only
// for the sleep reason.
void endTabletSessionForStop(VideoStreamServer& server, StreamStopReason reason,
                             transport::HostSide sleepSide);

} // namespace orvane
