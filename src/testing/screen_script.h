// The one way tests press keys in answer to the screen: a script of steps,
// each a test of the screen and the keys to press once it holds, run in order
// from the virtual clock's idle hook. A limit on virtual time makes a screen
// that never shows what a step waits for fail instead of running for ever.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/screen.h"
#include "testing/bench_world.h"
#include "testing/virtual_clock.h"
#include "testing/virtual_console.h"

namespace kvtool::testing {

using ScreenTest = std::function<bool(const Screen&)>;

// Thrown from the clock's idle hook once the virtual time limit has passed.
struct VirtualTimeLimit {};

// The screen text `text` on `row` (0: on any row).
inline ScreenTest shows(std::string text, int row = 0) {
    return [text = std::move(text), row](const Screen& screen) {
        const int first = row == 0 ? 1 : row;
        const int last = row == 0 ? SCREEN_ROWS : row;
        for (int r = first; r <= last; ++r) {
            if (screen.rowText(r).find(text) != std::string::npos) return true;
        }
        return false;
    };
}

// Steps run in order, each once: when its screen test first holds at an idle
// of the program (and the keys of the step before have all been taken), the
// screen is kept and the step's keys are pressed.
class ScreenScript : public VirtualEventSource {
  public:
    static constexpr double DEFAULT_LIMIT_SECONDS = 600.0;

    ScreenScript(VirtualClock& clock, VirtualConsoleDevice& device, const Console& console,
                 double limitSeconds = DEFAULT_LIMIT_SECONDS)
        : clock_(clock), device_(device), console_(console), limit_(clock.now() + limitSeconds) {
        clock_.addSource(this);
    }
    explicit ScreenScript(BenchWorld& world, double limitSeconds = DEFAULT_LIMIT_SECONDS)
        : ScreenScript(world.clock, world.device(), world.console, limitSeconds) {}
    ~ScreenScript() override {
        device_.removeScreenScript(this);
        clock_.removeSource(this);
    }
    // Also tries the steps whenever the program reads a key, so that a key
    // answers the screen before the program looks (by default steps are tried
    // only when the program idles).
    ScreenScript& answerBeforeKeyReads() {
        device_.addScreenScript(this);
        return *this;
    }
    ScreenScript(const ScreenScript&) = delete;
    ScreenScript& operator=(const ScreenScript&) = delete;

    ScreenScript& when(ScreenTest test, std::vector<std::string> keys, std::string name = {}) {
        steps_.push_back({std::move(test), std::move(keys), std::move(name), std::nullopt, 0.0});
        return *this;
    }
    // A step that does something to the world in place of pressing keys.
    ScreenScript& whenDo(ScreenTest test, std::function<void()> action, std::string name) {
        steps_.push_back({std::move(test), {}, std::move(name), std::nullopt, 0.0});
        steps_.back().action = std::move(action);
        return *this;
    }
    ScreenScript& when(std::string text, int row, std::vector<std::string> keys) {
        std::string name = "\"" + text + "\" on row " + std::to_string(row);
        return when(shows(std::move(text), row), std::move(keys), std::move(name));
    }

    std::size_t stepsDone() const { return done_; }
    bool finished() const { return done_ == steps_.size(); }
    std::string pendingStep() const {
        return finished() ? std::string("none") : steps_[done_].name;
    }
    // The screen as it was when step `index` fired, and the virtual time then.
    const Screen& screenAt(std::size_t index) const { return *steps_.at(index).screen; }
    double timeAt(std::size_t index) const { return steps_.at(index).time; }

    std::optional<double> nextEventAfter(double now) const override {
        if (now > limit_) throw VirtualTimeLimit{};
        // A step without keys (one that only keeps the screen) lets the next
        // one be tried at once.
        while (done_ < steps_.size() && device_.keysLeft() == 0) {
            const Step& step = steps_[done_];
            const Screen& screen = console_.screen();
            if (!step.test(screen)) break;
            step.screen = screen;
            step.time = now;
            if (step.action) step.action();
            for (const std::string& key : step.keys) device_.pressKey(key);
            ++done_;
            // The keys (or what the action scheduled) are there now: let the
            // clock move a little rather than find nothing to wait for.
            if (!step.keys.empty() || step.action) return now + VirtualClock::MIN_IDLE_STEP;
        }
        return std::nullopt;
    }

  private:
    struct Step {
        ScreenTest test;
        std::vector<std::string> keys;
        std::string name;
        mutable std::optional<Screen> screen;
        mutable double time;
        std::function<void()> action = {};
    };

    VirtualClock& clock_;
    VirtualConsoleDevice& device_;
    const Console& console_;
    double limit_;
    std::vector<Step> steps_;
    mutable std::size_t done_ = 0;
};

}  // namespace kvtool::testing
