// The emulator behind a pseudo-terminal, in real time: a background thread
// reads what the program writes to the slave side, takes each byte at the line
// rate of the speed the program set on the slave (read back through the
// master), and writes the module's bytes to the master when they are due. The
// program talks to devicePath() exactly as to a real serial port.
//
//     PtyHost host(options);
//     host.start();                       // throws std::runtime_error on failure
//     session.devices.com1 = host.devicePath();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/kv36_emulator.h"

namespace kvtool {

struct PtyHostOptions {
    EmulatorOptions emulator;
    std::string linkPath;  // when not empty, a symbolic link to the device
    // Called from the host thread with one line per exchange (kv36sim --verbose).
    std::function<void(const std::string&)> log;
};

class PtyHost {
  public:
    explicit PtyHost(PtyHostOptions options = {});
    ~PtyHost();  // stops the thread, closes the pty, removes the link
    PtyHost(const PtyHost&) = delete;
    PtyHost& operator=(const PtyHost&) = delete;

    void start();
    void stop();
    bool running() const { return running_; }

    // The slave device, e.g. "/dev/pts/7" (empty before start()).
    const std::string& devicePath() const { return devicePath_; }

    // True once the emulated line has vanished (a fault): the master is closed.
    bool lineGone() const { return lineGone_; }

    // Runs `action` on the emulator under the host's lock (for tests that
    // change the signal model while the host runs).
    void withEmulator(const std::function<void(Kv36Emulator&)>& action);

  private:
    void run();
    void stopDescriptors();
    int hostBaud() const;  // the speed the program set on the slave; 0 if none

    PtyHostOptions options_;
    std::unique_ptr<Kv36Emulator> emulator_;
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> lineGone_{false};
    int masterFd_ = -1;
    int slaveFd_ = -1;
    bool linkMade_ = false;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::string devicePath_;
};

}  // namespace kvtool
