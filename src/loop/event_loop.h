// The process's one wait: a ppoll on the watched descriptors (the serial
// line, the keyboard, a front end's own descriptors such as a server's
// wake-up descriptor or a broker client's socket) and the signal self-pipe,
// with the deadline of the wait. The terminal and the subcommands' headless
// device both idle through it.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace kvtool {

class EventLoop {
  public:
    // Runs in the wait that saw the descriptor readable (or hung up or in
    // error: `revents` says which). May throw; the wait passes it on.
    using ReadableCallback = std::function<void(short revents)>;
    using SignalCallback = std::function<void()>;
    using WatchId = int;
    static constexpr std::size_t MAX_WATCHED = 32;

    enum class WaitEnd {
        Deadline,     // the time was up
        Descriptor,   // a watched descriptor was readable; its callback ran
        Signal,       // a signal taken as an event; its callback ran
        Interrupted,  // a signal the loop does not handle cut the wait short
    };

    // Installs the handlers that end the program on SIGINT, SIGTERM and
    // SIGHUP, before anything else (curses) can install its own. Throws
    // std::runtime_error when the self-pipe cannot be made. One at a time
    // per process.
    EventLoop();
    ~EventLoop();  // gives the previous handlers back
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // A descriptor that every wait watches; `onReadable` may be empty when
    // its readability only has to end the wait. Unwatch it before closing
    // it: a closed descriptor would end every wait at once.
    WatchId watch(int fd, ReadableCallback onReadable = {});
    // The serial line, watched only by the waits that wake for bytes. Its
    // descriptor is asked for at every wait, since it changes whenever the
    // port is opened again (and is -1 while it is closed).
    WatchId watchLine(std::function<int()> currentDescriptor, ReadableCallback onReadable = {});
    void unwatch(WatchId id);

    // The signal runs `callback` in the next wait instead of ending the
    // program (SIGHUP for a run that reopens its log; SIGWINCH, SIGCONT for
    // the terminal). An empty callback makes it end the program, through the
    // one clean-up path: the wait throws EndProgram with 128 + the signal.
    void onSignal(int signalNumber, SignalCallback callback);
    void endProgramOn(int signalNumber) { onSignal(signalNumber, {}); }
    // Gives the signal back to the handler it had before the loop took it.
    void releaseSignal(int signalNumber);

    // What a second terminating signal does before the process leaves at
    // once (the first has not unwound yet: something is stuck). Runs in the
    // signal handler: async-signal-safe calls only.
    void setLastResort(void (*lastResort)());

    // Blocks until the first of: `maxSeconds` from now (WAIT_FOREVER: no
    // deadline), a watched descriptor readable, a signal. Line descriptors
    // are watched only when `wakeForBytes`. Every readable descriptor's
    // callback has run when it returns; a terminating signal throws
    // EndProgram.
    WaitEnd wait(double maxSeconds, bool wakeForBytes = true);

    // Runs the callbacks of signals that came while nothing waited, and
    // throws for a terminating one; true when one ran. No system call when
    // none came.
    bool dispatchSignals();

  private:
    struct Watched {
        WatchId id;
        int fd;  // -1: asked of currentDescriptor
        std::function<int()> currentDescriptor;
        ReadableCallback onReadable;
    };
    struct SignalEntry {
        int signalNumber;
        SignalCallback callback;
    };

    void installHandler(int signalNumber);
    void checkRoom() const;
    void drainSelfPipe();

    std::vector<Watched> watched_;
    std::vector<SignalEntry> signals_;
    WatchId nextId_ = 1;
};

}  // namespace kvtool
