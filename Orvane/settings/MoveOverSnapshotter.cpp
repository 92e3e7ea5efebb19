/*
 * Moves one display reading into the tablets' stored choices in two stages that meet only through
 * the store. snapshotIfNeeded saves the reading with the ids paired at that moment; seedChoices
 * later turns it into a record for one tablet at a time and strikes that tablet off the list.
 * seededResolution translates the snapshot's pixels into a resolution that suits the tablet's
 * video path.
 */
#include "Orvane/settings/MoveOverSnapshotter.hpp"

#include "Orvane/link/VideoStreamServer.hpp"
#include "Orvane/negotiation/ModeExclusions.hpp"
#include "Orvane/negotiation/VideoModePlanner.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace orvane {

// Both are held by reference and used again after the reading is awaited, so they must outlive a
// running snapshot.
MoveOverSnapshotter::MoveOverSnapshotter(DisplayStateReader& reader,
                                         const TabletDisplayChoicesStore& store)
    : reader_(reader)
    , store_(store) {}

QCoro::Task<void> MoveOverSnapshotter::snapshotIfNeeded(const VideoStreamServer& server,
                                                        platform::CancellationToken token) {
    // The ids are gathered only when this is called after the wait, so the server must stay alive
    // until then.
    PairedTablets paired = [&server] {
        std::set<std::string> ids;
        for (const auto& [id, device] : server.trustedStore().devicesById()) {
            ids.insert(id);
        }
        return ids;
    };
    co_await snapshotIfNeeded(std::move(paired), std::move(token));
}

QCoro::Task<void> MoveOverSnapshotter::snapshotIfNeeded(PairedTablets pairedTablets,
                                                        platform::CancellationToken token) {
    if (TabletDisplayChoicesStore::moveOverSnapshotDone(store_.loadRoot())) {
        co_return;
    }
    const std::optional<MoveOverReading> reading = co_await reader_.readTodaysDisplay(token);
    if (!reading) {
        co_return;
    }
    // The tablets paired now, after the wait: one paired meanwhile has no choices of its own yet.
    store_.saveMoveOverSnapshot({reading->mode, reading->origin, pairedTablets()});
}

std::optional<TabletDisplayChoices> MoveOverSnapshotter::seedChoices(const std::string& deviceID,
                                                                     const TabletVideoPath& video) {
    // A tablet's own record takes precedence and is never overwritten by the snapshot.
    if (store_.choices(deviceID)) {
        return std::nullopt;
    }
    const std::optional<MoveOverSnapshot> snapshot = store_.moveOverSnapshot();
    if (!snapshot || !TabletDisplayChoicesStore::isEligible(*snapshot, deviceID)) {
        return std::nullopt;
    }
    const TabletDisplayChoices seeded{
        transport::WireRotation::standard, PinnedTextSize{snapshot->mode},
        seededResolution(snapshot->mode.backing, video), snapshot->origin};
    // Both edits go into one loaded root and are saved together. They are separate statements
    // because joining the calls with || would skip the removal whenever put returns true.
    nlohmann::json root = store_.loadRoot();
    const bool put = store_.put(root, deviceID, seeded);
    const bool removed = TabletDisplayChoicesStore::removeFromMoveOverEligible({deviceID}, root);
    if (put || removed) {
        store_.persist(root);
    }
    return seeded;
}

ResolutionChoice MoveOverSnapshotter::seededResolution(PixelSize pixels,
                                                       const TabletVideoPath& video) {
    if (const auto* legacy = std::get_if<LegacyVideoPath>(&video)) {
        return LegacyPixelsResolution{fittedEncodeSize(legacy->mode, pixels)};
    }
    // The variant is expected to hold one of these two paths; std::get would throw for a third.
    const auto& negotiated = std::get<NegotiatedVideoPath>(video);
    const VideoModePlanner::Plan plan =
        VideoModePlanner::plan(negotiated.decoders, pixels, negotiated.frameRateCeiling,
                               VideoShape::wide, ModeExclusions{}, std::nullopt, 0);
    // Without a planned mode there is no ladder index to store.
    if (!plan.mode) {
        return AutomaticResolution{};
    }
    return LadderResolution{plan.mode->ladderIndex};
}

} // namespace orvane
