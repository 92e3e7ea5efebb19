#pragma once

namespace orvane {

// Why the stream server's session state was reset.
enum class ClientDropCause {
    transportLost, // the current connection failed or was cancelled
    replaced,      // a newly admitted connection took its place
    droppedByHost, // the host dropped the client
};

} // namespace orvane
