#pragma once

#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Orvane/shared/MoveOverReading.hpp"
#include "Orvane/shared/TabletDisplayChoices.hpp"
#include "Orvane/shared/TabletVideoPath.hpp"

#include <QCoroTask>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace orvane {

class VideoStreamServer;

// Carries the display that this computer gives a new virtual display today over to the tablets
// that were paired before the host first brought up its own: once per choices file it records
// that display's mode and place with the ids of the tablets paired then, and an eligible tablet
// that connects without stored choices is given that mode and place as its first choices, once.
// Logs nothing of its own. Main thread only.
class MoveOverSnapshotter {
public:
    MoveOverSnapshotter(DisplayStateReader& reader, const TabletDisplayChoicesStore& store);

    // Before the host's own virtual display exists: reads today's display and stores it with
    // the paired tablets, unless the file already holds a finished snapshot. A failed reading
    // stores nothing, so a later bring-up tries again; so does one that `token` ended.
    QCoro::Task<void> snapshotIfNeeded(const VideoStreamServer& server,
                                       platform::CancellationToken token = {});
    // The same with the paired tablets asked of `pairedTablets` once the reading is in.
    using PairedTablets = std::function<std::set<std::string>()>;
    QCoro::Task<void> snapshotIfNeeded(PairedTablets pairedTablets,
                                       platform::CancellationToken token = {});

    // The snapshot's choices for an eligible tablet without a record, stored for it with the
    // tablet taken off the eligible list; none for any other tablet. The choices stand even
    // when the file could not be written (the tablet is then seeded again next time).
    std::optional<TabletDisplayChoices> seedChoices(const std::string& deviceID,
                                                    const TabletVideoPath& video);

    // The resolution that fits a picture of `pixels` for this video: the legacy encoder's own
    // size, or the largest ladder step the planner chooses within it; automatic when none.
    static ResolutionChoice seededResolution(PixelSize pixels, const TabletVideoPath& video);

private:
    DisplayStateReader& reader_;
    const TabletDisplayChoicesStore& store_;
};

} // namespace orvane
