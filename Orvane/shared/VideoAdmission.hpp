#pragma once

#include "Orvane/shared/AdmissionTicket.hpp"
#include "OrvaneTransport/EffectiveMode.hpp"

namespace orvane {

// How the mode negotiation reaches the stream server: every operation names the session it was
// decided for by its ticket and does nothing once that session is over. Main thread only.
class VideoAdmission {
public:
    virtual ~VideoAdmission() = default;

    // True while a tablet is connected and the ticket names its session.
    virtual bool isCurrent(AdmissionTicket ticket) const = 0;
    // Closes the ticket's session (the connection is cancelled); nothing for a stale ticket.
    virtual void drop(AdmissionTicket ticket) = 0;
    // Sends the tablet its effective mode, then starts the video after it. False, doing
    // nothing, for a stale ticket.
    virtual bool openVideo(AdmissionTicket ticket, const transport::EffectiveMode& mode) = 0;
    // Starts the video without telling a mode (a tablet whose decoders were not negotiated).
    virtual bool openVideoWithoutMode(AdmissionTicket ticket) = 0;
    // Sends a mode without opening video (a terminal mode); nothing for a stale ticket.
    virtual void sendEffectiveMode(AdmissionTicket ticket,
                                   const transport::EffectiveMode& mode) = 0;
};

} // namespace orvane
