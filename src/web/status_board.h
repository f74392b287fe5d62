// The module's state as the loop last published it, for the web server's
// threads: a JSON text and whether the module is signed on.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "web/change_signal.h"

namespace kvtool {

class StatusBoard {
  public:
    void publish(std::string json, bool signedOn) {
        const std::lock_guard lock(mutex_);
        json_ = std::move(json);
        signedOn_ = signedOn;
        ++version_;
        changes_.changed();
    }
    // Told of every publish.
    ChangeSignal& changes() const { return changes_; }
    std::string json() const {
        const std::lock_guard lock(mutex_);
        return json_;
    }
    bool signedOn() const {
        const std::lock_guard lock(mutex_);
        return signedOn_;
    }
    // Grows by one with every publish.
    std::uint64_t version() const {
        const std::lock_guard lock(mutex_);
        return version_;
    }

  private:
    mutable std::mutex mutex_;
    std::string json_ = "{}";
    bool signedOn_ = false;
    std::uint64_t version_ = 0;
    mutable ChangeSignal changes_;
};

}  // namespace kvtool
