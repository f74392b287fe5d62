// The SCPI socket: a raw TCP server (port 5025 by convention) on one thread
// of its own that multiplexes every client with poll(). It only moves bytes:
// a line from a client is one program message, handed to the program's loop
// through a queue and a wake-up descriptor; the loop runs the messages on
// the line in turn (work()) and hands the responses back. A client that
// stops reading is dropped once its responses make no progress for the
// write time-out, so it never holds up the loop or the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scpi/scpi_instrument.h"

namespace kvtool {

inline constexpr int SCPI_DEFAULT_PORT = 5025;

struct ScpiServerOptions {
    std::string host = "127.0.0.1";
    int port = SCPI_DEFAULT_PORT;  // 0: any free port
    // Address prefixes ("192.168.1.0/24", "10.0.0.7", "fd00::/8") that may
    // connect; empty: everyone that reaches the address.
    std::vector<std::string> allow;
    std::size_t messageLimit = 16384;
    std::size_t maxClients = 32;
    // Responses a client has not read beyond this are dropped when it sends
    // more (-410), and its messages wait; a client that reads nothing for
    // writeTimeout is dropped.
    std::size_t unreadLimit = 1 << 20;
    std::chrono::milliseconds writeTimeout{5000};
    // A message without its line feed for this long is dropped (-420 if it
    // held a query).
    std::chrono::milliseconds unterminatedTimeout{10000};
    // Refused clients and dropped ones, for the operator (stderr).
    std::function<void(const std::string&)> report;
};

// "a.b.c.d[/bits]" or an IPv6 address with its bits: a prefix the allow
// list takes.
bool validAddressPrefix(const std::string& prefix);
bool addressAllowed(const std::string& address, const std::vector<std::string>& prefixes);

class ScpiServer {
  public:
    ScpiServer(ScpiServerOptions options, ScpiInstrument& instrument);
    ~ScpiServer();
    ScpiServer(const ScpiServer&) = delete;
    ScpiServer& operator=(const ScpiServer&) = delete;

    // Binds and listens; returns the port. Throws SetupFailure with the
    // reason when it cannot.
    int listen();
    void serve();
    void stop();
    std::string address() const;

    // Loop side: readable while messages wait (an eventfd).
    int wakeDescriptor() const;
    void clearWake();
    bool hasWaiting() const;
    // Runs every client's waiting messages on the instrument and hands
    // their responses to the clients.
    void work();
    // A reading the line took, for every client's data memory.
    void readingTaken(double volts);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvtool
