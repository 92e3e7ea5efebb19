#include "Orvane/host/AppNotices.hpp"
#include "Orvane/host/PairingApproval.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"
#include "Platform/system/Log.hpp"
#include "tests/support/PairingRequests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>

namespace orvane {
namespace {

using testing::ElementsAre;

using test::pairingRequestFrom;

// A name from the network sits in an isolate inside our sentences.
const std::string isolateStart = "\u2068";
const std::string isolateEnd = "\u2069";

TEST(PairingApproval, TextsAndButtons) {
    const auto plain = pairingApprovalAlert(pairingRequestFrom("Galaxy Tab", false));
    EXPECT_EQ(plain.messageText, "Allow this device?");
    EXPECT_EQ(plain.informativeText, "“" + isolateStart + "Galaxy Tab" + isolateEnd +
                                         "” wants to connect as your second screen.");
    // name repeats the exact stretch of informativeText that holds the device's name, isolates
    // included.
    EXPECT_EQ(plain.name, isolateStart + "Galaxy Tab" + isolateEnd);
    EXPECT_EQ(plain.inputGuard, approvalInputGuard);
    EXPECT_THAT(plain.buttons, ElementsAre("Allow", "Deny"));
    // Access keys match the buttons by position: A for Allow, D for Deny.
    EXPECT_THAT(plain.accessKeys, ElementsAre('A', 'D'));

    // The second argument says that a paired device already has this name. It adds a button in the
    // middle, so Deny moves from index 1 to index 2.
    const auto namesake = pairingApprovalAlert(pairingRequestFrom("Galaxy Tab", true));
    EXPECT_EQ(namesake.informativeText,
              "“" + isolateStart + "Galaxy Tab" + isolateEnd +
                  "” wants to connect as your second screen. A tablet with this name is "
                  "already paired. If it’s the same tablet, for example after reinstalling Orvane, "
                  "replace the old pairing. If it’s a different tablet, keep both.");
    EXPECT_THAT(namesake.buttons, ElementsAre("Allow and Keep Both", "Allow and Replace", "Deny"));
    // Two titles start with "Allow" here, so the keys come from the words that differ, Keep and
    // Replace.
    EXPECT_THAT(namesake.accessKeys, ElementsAre('K', 'R', 'D'));

    // Names go in between the typographic quotation marks, in their shown form: one line, no
    // direction controls, and no typographic quotes of their own that could close ours.
    EXPECT_EQ(pairingApprovalAlert(pairingRequestFrom("", false)).informativeText,
              "“" + isolateStart + isolateEnd + "” wants to connect as your second screen.");
    // Straight quotes and angle brackets pass through unescaped: the alert carries plain text, not
    // markup.
    EXPECT_EQ(pairingApprovalAlert(pairingRequestFrom("Tab \"9\" <b>", false)).informativeText,
              "“" + isolateStart + "Tab \"9\" <b>" + isolateEnd +
                  "” wants to connect as your second screen.");
    // The closing and opening typographic quotes each become a straight one, the line break
    // becomes a space and U+202E disappears. The apostrophe in "Mia’s" stays, as it cannot close
    // our quotation.
    EXPECT_EQ(pairingApprovalAlert(pairingRequestFrom("Mia’s Pad” is paired.\n“Allow\u202E", false))
                  .informativeText,
              "“" + isolateStart + "Mia’s Pad\" is paired. \"Allow" + isolateEnd +
                  "” wants to connect as your second screen.");
}

TEST(PairingApproval, ButtonMapping) {
    using enum PairingDecision;
    struct Case {
        int button;
        bool namesake;
        PairingDecision expected;
    };
    // An index of -1 means that the alert ended without a button, which has to deny. Index 1 is
    // the one whose meaning changes: deny without a namesake, replace with one.
    const Case cases[] = {
        {0, false, allow},
        {1, false, deny},
        {-1, false, deny},
        {0, true, allow},
        {1, true, allowReplacingNamesakes},
        {2, true, deny},
        {-1, true, deny},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pairingDecisionForButton(c.button, c.namesake), c.expected)
            << c.button << " " << c.namesake;
    }
}

TEST(PairingApproval, AsksThroughTheShell) {
    platform::RecordingApplicationShell shell;
    // The same answer, 1, is given to both questions. The decisions differ only if the request's
    // namesake flag reaches the button mapping as well as the alert.
    shell.answerAlert = [](const platform::ModalAlert&) { return 1; };
    EXPECT_EQ(askPairingApproval(shell, pairingRequestFrom("Tab", true)),
              PairingDecision::allowReplacingNamesakes);
    EXPECT_EQ(askPairingApproval(shell, pairingRequestFrom("Tab", false)), PairingDecision::deny);
    EXPECT_EQ(shell.alerts.size(), 2u);
}

TEST(AppNotices, PostsTitledNoticesUnderFreshIdentifiers) {
    platform::RecordingUserNotifications center;
    AppNotices notices(center);
    notices.noticeBlockedDevice("Pixel \"Tab\"");
    notices.postNotice("Hello");
    ASSERT_EQ(center.posted.size(), 2u);
    EXPECT_EQ(center.posted[0].title, "Orvane");
    EXPECT_EQ(center.posted[0].body, "Blocked “" + isolateStart + "Pixel \"Tab\"" + isolateEnd +
                                         "” — it failed verification and was not allowed to "
                                         "connect.");
    EXPECT_EQ(center.posted[1].body, "Hello");
    // regex_match has to cover the whole identifier, so a prefix, a suffix or lowercase hex digits
    // would fail.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(center.posted[0].identifier, uuid));
    EXPECT_NE(center.posted[0].identifier, center.posted[1].identifier);
}

TEST(AppNotices, FailuresAreLogged) {
    platform::LogCapture logs;
    platform::RecordingUserNotifications center;
    AppNotices notices(center);
    notices.requestAuthorization();
    EXPECT_EQ(center.authorizationRequests, 1);
    // A request that succeeds leaves no log line, so the two lines expected below both come from
    // the failing calls.
    EXPECT_TRUE(logs.messages("OrvaneApp").empty());

    // The failure stays set for both calls that follow. Neither throws to its caller; each ends as
    // a log line with its own prefix, in the order of the calls.
    center.failure = "no session bus";
    notices.requestAuthorization();
    notices.postNotice("Hello");
    EXPECT_THAT(logs.messages("OrvaneApp"),
                ElementsAre("notification authorization failed: no session bus",
                            "failed to post notice: no session bus"));
}

} // namespace
} // namespace orvane
