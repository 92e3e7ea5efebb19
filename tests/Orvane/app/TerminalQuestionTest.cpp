// Without a screen the approval question is asked on the terminal the host runs in: here a real
// pseudo-terminal, typed into as a user types.

#include "Orvane/app/AppShell.hpp"
#include "Orvane/host/PairingApproval.hpp"
#include "tests/support/PairingRequests.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <QTimer>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace orvane {
namespace {

using test::pairingRequestFrom;

// Reads the whole file from its start and stops at its end, which leaves the position there: what
// the shell writes next follows the earlier text, even when the timer reads in the middle of a
// question.
std::string contentsOf(std::FILE* file) {
    std::fflush(file);
    std::string text;
    std::rewind(file);
    char buffer[512];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, count);
    }
    return text;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// An answer that is not one of the listed numbers asks again, naming the numbers that answer; the
// end of the input (the terminal closed) still denies.
TEST(TerminalQuestion, AnAnswerThatIsNoListedNumberIsAskedAgain) {
    testsupport::testApplication();
    struct Case {
        const char* name;
        bool namesake;
        std::string typed;
        // Closes the terminal once the question has asked again.
        bool closeAfterRetry;
        // Counted from 0 while the user types from 1, so "2" gives 1; -1 is the denial when the
        // input ends.
        int answer;
        std::size_t retries;
        const char* retry;
    };
    // In the three-button case 0 and 4 both fall outside 1 to 3 and cost a retry each, then 2
    // gives answer 1.
    const Case cases[] = {
        {"a listed number", false, "1\n", false, 0, 0, ""},
        {"a number not listed, then one", false, "7\n2\n", false, 1, 1,
         "Not an answer. Answer with 1 or 2: "},
        {"an empty line and a slip, then a title", false, "\nyes\nallow\n", false, 0, 2,
         "Not an answer. Answer with 1 or 2: "},
        {"three buttons", true, "0\n4\n2\n", false, 1, 2, "Not an answer. Answer with 1, 2 or 3: "},
        {"a number not listed, then the terminal closes", false, "9\n", true, -1, 1,
         "Not an answer. Answer with 1 or 2: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1;
        int slave = -1;
        // The shell reads from the slave end; the test types into the master end as the keyboard.
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // What the shell prints goes to a file, apart from the terminal, so the typed text echoed
        // there does not mix with it.
        std::FILE* shown = std::tmpfile();
        ASSERT_NE(shown, nullptr);
        platform::QtApplicationShell windows;
        AppShell shell(windows, true, QuestionTerminal{slave, shown});
        // Typed before the question is asked: the terminal holds the lines until they are read, as
        // runModalAlert does not return to the test in between.
        ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()),
                  static_cast<ssize_t>(c.typed.size()));
        QTimer closer;
        if (c.closeAfterRetry) {
            // Runs from the event loop while the question waits. Closing only after the retry has
            // been shown makes sure the 9 was read and turned down first.
            QObject::connect(&closer, &QTimer::timeout, [&] {
                if (master >= 0 && contentsOf(shown).find(c.retry) != std::string::npos) {
                    ::close(master);
                    // Keeps later ticks and the cleanup below from closing the same descriptor
                    // again.
                    master = -1;
                }
            });
            closer.start(10);
        }
        EXPECT_EQ(shell.runModalAlert(pairingApprovalAlert(pairingRequestFrom("Tab", c.namesake))),
                  c.answer);
        const std::string text = contentsOf(shown);
        // A retry prints only its own line; the question is not repeated.
        EXPECT_EQ(countOf(text, "Allow this device?"), 1U) << text;
        EXPECT_EQ(countOf(text, "Not an answer."), c.retries) << text;
        if (c.retries > 0) {
            EXPECT_NE(text.find(c.retry), std::string::npos) << text;
        }
        // The timer's function reads the file, so it stops before the file is closed.
        closer.stop();
        if (master >= 0) {
            ::close(master);
        }
        ::close(slave);
        std::fclose(shown);
    }
}

} // namespace
} // namespace orvane
