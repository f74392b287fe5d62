/*
 * Runs Terminal::canAddressCursor once per TERM value in a table, checking its verdict and its
 * reason. A TermSetting spans each pass, so the lookup finds that case's value in the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "console/terminal.h"

namespace kvtool {
namespace {

// Sets TERM for one case and puts it back.
class TermSetting {
  public:
    explicit TermSetting(const char* value) {
        // Copied before the change below, since setenv or unsetenv may invalidate the text getenv
        // points to.
        if (const char* old = std::getenv("TERM")) saved_ = old;
        if (value != nullptr) {
            ::setenv("TERM", value, 1);
        } else {
            ::unsetenv("TERM");
        }
    }
    ~TermSetting() {
        if (saved_) {
            ::setenv("TERM", saved_->c_str(), 1);
        } else {
            ::unsetenv("TERM");
        }
    }

  private:
    // Empty when TERM was unset, which the destructor must tell apart from TERM set to "".
    std::optional<std::string> saved_;
};

struct TermCase {
    const char* term;
    bool usable;
    const char* because;  // a part of the reason given
};

TEST(TerminalCheck, RefusesTerminalsThatCannotPlaceTheCursorAndSaysWhy) {
    const TermCase cases[] = {
        {"dumb", false, "(TERM=dumb) cannot move the cursor"},
        {"kvtool36-no-such-terminal", false, "TERM=kvtool36-no-such-terminal is not in"},
        {"", false, "TERM is not set"},
        {nullptr, false, "TERM is not set"},
        {"linux", true, ""},
        {"screen", true, ""},
    };
    for (const TermCase& c : cases) {
        SCOPED_TRACE(c.term != nullptr ? c.term : "(unset)");
        const TermSetting setting(c.term);
        std::string why;
        EXPECT_EQ(Terminal::canAddressCursor(why), c.usable);
        if (c.usable) {
            // Success leaves the caller's string untouched, so it is still empty here.
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.because), std::string::npos) << why;
        }
    }
}

}  // namespace
}  // namespace kvtool
