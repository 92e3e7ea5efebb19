/*
 * Checks the two permission records, for screen recording and accessibility, against a simulated
 * platform whose answers the test changes while the records are alive. The records are const and
 * one is copied, yet their answers follow the shared platform object, so they ask it again instead
 * of keeping a result. Default-built records and the settings link are checked without that
 * object.
 */
#include "Orvane/host/SystemPermissions.hpp"

#include "Platform/system/Log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using ::testing::ElementsAre;

TEST(SystemPermissions, CopiesOfTheRecordsAskThePlatformAtEveryCheck) {
    auto platform = std::make_shared<platform::SimulatedPrivacyPermissions>();
    const auto screen = systemScreenRecordingAuthorization(platform);
    const auto input = systemAccessibilityAuthorization(platform);
    const auto copy = input;
    EXPECT_EQ(screen.status(), ScreenRecordingStatus::granted);
    EXPECT_EQ(copy.status(), AccessibilityStatus::granted);

    // A withdrawal shows at the next check, with no new record.
    platform->screenRecording = false;
    platform->accessibility = false;
    EXPECT_FALSE(screen.preflight());
    EXPECT_EQ(copy.status(), AccessibilityStatus::notGranted);

    // One request goes through the screen record and one each through the accessibility copy and
    // its source, so the count of 2 shows that both reach the same platform object.
    screen.requestAccess();
    copy.requestAccess();
    input.requestAccess();
    EXPECT_EQ(platform->screenRecordingRequests, 1);
    EXPECT_EQ(platform->accessibilityRequests, 2);
    // Requests change nothing by themselves.
    EXPECT_EQ(screen.status(), ScreenRecordingStatus::notGranted);
}

TEST(SystemPermissions, ARecordWithoutACheckCountsAsRefused) {
    EXPECT_EQ(ScreenRecordingAuthorization{}.status(), ScreenRecordingStatus::notGranted);
    EXPECT_EQ(AccessibilityAuthorization{}.status(), AccessibilityStatus::notGranted);
}

TEST(SystemPermissions, TheSettingsLinksOnlyLogHere) {
    platform::LogCapture log;
    openPrivacySettings(AccessibilityAuthorization::settingsURL);
    EXPECT_THAT(log.messages("SystemPermissions"),
                ElementsAre("no privacy settings pane on this desktop for "
                            "x-apple.systempreferences:com.apple.preference.security?Privacy_"
                            "Accessibility"));
}

} // namespace
} // namespace orvane
