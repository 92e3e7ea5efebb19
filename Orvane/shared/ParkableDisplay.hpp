#pragma once

#include <QCoroTask>
#include <cstdint>
#include <optional>

namespace orvane {

// The streamed virtual display as terminal parking handles it: dropped after a terminal result
// and made again when a tablet is admitted. The virtual display controller is its one
// implementation. Main thread only.
class ParkableDisplay {
public:
    virtual ~ParkableDisplay() = default;

    // The display's id while it exists; none before `create` and after `remove`.
    virtual std::optional<std::uint32_t> currentDisplayID() const = 0;
    // Makes the display; nothing when it exists. Throws when the system refuses it.
    virtual void create() = 0;
    // Waits until the display made by `create` has settled on a usable size and yields its id.
    // Throws when it does not settle.
    virtual QCoro::Task<std::uint32_t> waitUntilSettled() = 0;
    // Lets go of the display; the system removes it.
    virtual void remove() = 0;
};

} // namespace orvane
