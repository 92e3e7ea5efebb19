/*
 * Checks what a TuningStore holds, what it tells the pipeline and how old stored overrides are
 * cleared. A store is loaded from a profile or filled by hand and then applied to a
 * RecordingTarget, whose list of calls is compared as a whole, so order and absence count as much
 * as content. The purge tests work on in-memory user defaults and look at the keys that remain.
 */
#include "Orvane/pipeline/TuningStore.hpp"

#include "Platform/system/MemoryUserDefaults.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records what the tuning does to the controller and its encoder, in order.
class RecordingTarget final : public TuningTarget, public TunableEncoder {
public:
    void setEncodeMode(EncodeMode mode, double pinnedBitrateMbps) override {
        // std::to_string prints six decimals, so 12 reads "12.000000" and 7.0000009 rounds to
        // "7.000001" in the expected calls.
        calls.push_back("mode " + std::string(encodeModeText(mode)) + " " +
                        std::to_string(pinnedBitrateMbps));
    }
    // The target is its own encoder, so calls to either side land in one list in their true order.
    // Null stands for no encoder running.
    TunableEncoder* runningEncoder() override { return encoderRuns ? this : nullptr; }
    void setAdaptiveEnabled(bool enabled) override {
        calls.push_back(enabled ? "adaptive on" : "adaptive off");
    }
    void setFixedRate(std::int64_t bitsPerSecond, int framesPerSecond) override {
        calls.push_back("fixed " + std::to_string(bitsPerSecond) + " " +
                        std::to_string(framesPerSecond));
    }
    void setKeyframeCadence(KeyframeCadence cadence) override {
        // get_if gives null when the variant holds another alternative, which is recorded as on
        // demand.
        if (const auto* periodic = std::get_if<PeriodicKeyframes>(&cadence)) {
            calls.push_back("keyframes every " + std::to_string(periodic->seconds));
        } else {
            calls.push_back("keyframes on demand");
        }
    }

    bool encoderRuns = true;
    std::vector<std::string> calls;
};

TEST(TuningStoreTest, BothProfilesCarryTheBuiltInValues) {
    // The values follow the member order of TuningStore, so reordering its members means
    // reordering these.
    const TuningStore expected{VideoCodec::hevc,
                               EncodeMode::adaptive,
                               true,
                               12.0,
                               60.0,
                               TuningStore::KeyframePolicy::followClient,
                               2.0};
    for (const auto profile : allTuningProfiles) {
        EXPECT_EQ(TuningStore::load(profile), expected);
    }
    EXPECT_EQ(tuningProfileText(TuningProfile::cable), "cable");
    EXPECT_EQ(tuningProfileFromText("wireless"), TuningProfile::wireless);
    // Profile names are matched by exact case.
    EXPECT_EQ(tuningProfileFromText("Wireless"), std::nullopt);
}

TEST(TuningStoreTest, TheDefaultTuningLetsTheEncoderFollowTheSinkWithTheTabletsKeyframeWish) {
    RecordingTarget target;
    const auto tuning = TuningStore::load(TuningProfile::wireless);
    // The second argument is the client's keyframe wish. Under followClient true means keyframes
    // on demand, and false, further down, means one every keyframeSeconds, here 2.
    tuning.apply(target, true);
    EXPECT_THAT(target.calls,
                ElementsAre("mode adaptive 12.000000", "adaptive on", "keyframes on demand"));
    target.calls.clear();
    tuning.apply(target, false);
    EXPECT_THAT(target.calls,
                ElementsAre("mode adaptive 12.000000", "adaptive on", "keyframes every 2.000000"));
}

TEST(TuningStoreTest, WithoutARunningEncoderOnlyTheSinkHearsOfIt) {
    RecordingTarget target;
    target.encoderRuns = false;
    TuningStore tuning;
    // With an encoder running this would also bring "adaptive off" and a fixed rate, so their
    // absence shows that the encoder part is skipped entirely.
    tuning.adaptive = false;
    tuning.apply(target, true);
    EXPECT_THAT(target.calls, ElementsAre("mode adaptive 12.000000"));
}

TEST(TuningStoreTest, APinnedOrFixedTuningDrivesTheEncoderSo) {
    struct Case {
        std::string name;
        TuningStore tuning;
        std::vector<std::string> calls;
    };
    TuningStore pinned;
    pinned.encodeMode = EncodeMode::pinnedBitrateAdaptiveFps;
    pinned.adaptive = false; // the frame rate follows the link regardless
    pinned.bitrateMbps = 8.5;
    TuningStore fixed;
    fixed.adaptive = false;
    // 7.0000009 Mbit/s is 7000000.9 bit/s and becomes 7000000, while the mode call still gets the
    // uncut number.
    fixed.bitrateMbps = 7.0000009; // cut to whole bit/s
    fixed.fps = 29.97;             // cut to whole frames
    fixed.keyframePolicy = TuningStore::KeyframePolicy::alwaysPeriodic;
    fixed.keyframeSeconds = 1.5;
    // Applied with false like the other cases, yet expected on demand: this policy overrides the
    // client's wish.
    TuningStore onDemand;
    onDemand.keyframePolicy = TuningStore::KeyframePolicy::alwaysOnDemand;
    const std::vector<Case> cases{
        {"pinned",
         pinned,
         {"mode pinnedBitrateAdaptiveFps 8.500000", "adaptive on", "keyframes every 2.000000"}},
        {"fixed",
         fixed,
         {"mode adaptive 7.000001", "adaptive off", "fixed 7000000 29",
          "keyframes every 1.500000"}},
        {"on demand", onDemand, {"mode adaptive 12.000000", "adaptive on", "keyframes on demand"}},
    };
    for (const auto& c : cases) {
        RecordingTarget target;
        c.tuning.apply(target, false);
        EXPECT_EQ(target.calls, c.calls) << c.name;
    }
}

TEST(TuningStoreTest, ThePurgeRemovesLegacyOverridesOnceAndOnlyThose) {
    platform::MemoryUserDefaults defaults;
    // Goes, as does the bare "tuning." and the saved window frame. "Tuning.codec" and
    // "legacy.tuning.fps" stay, so the prefix is matched by case and only at the start of a key.
    defaults.setDouble("tuning.bitrateMbps", 20);
    defaults.setString("tuning.", "x");
    defaults.setString("NSWindow Frame tuning", "0 0 400 300");
    defaults.setBool("Tuning.codec", true);
    defaults.setBool("legacy.tuning.fps", true);
    defaults.setBool("welcomeShown.v1", true);

    TuningStore::purgeLegacyOverrides(defaults);
    EXPECT_THAT(defaults.keys(), ElementsAre("Tuning.codec", "legacy.tuning.fps",
                                             "purgedLegacyTuningOverrides.v1", "welcomeShown.v1"));
    EXPECT_TRUE(defaults.boolean("purgedLegacyTuningOverrides.v1"));

    // With the marker set, a second purge removes nothing, so an override stored after the first
    // one survives.
    defaults.setDouble("tuning.fps", 30);
    TuningStore::purgeLegacyOverrides(defaults);
    EXPECT_TRUE(defaults.contains("tuning.fps"));
}

TEST(TuningStoreTest, AnEmptyStoreStillGainsTheMarker) {
    platform::MemoryUserDefaults defaults;
    // The marker is written even with nothing to remove. Otherwise a later purge would still run
    // and delete overrides stored in the meantime.
    TuningStore::purgeLegacyOverrides(defaults);
    EXPECT_THAT(defaults.keys(), ElementsAre("purgedLegacyTuningOverrides.v1"));
}

} // namespace
} // namespace orvane
