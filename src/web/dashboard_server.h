// The dashboard's HTTP side: the built-in page, the JSON API and the live
// stream, on one thread of its own (web/http_server.h). It reads the
// readings and the state the loop publishes and hands every action to the
// loop through the request queue; it never touches the module.
//
// Safe by default: every request must name this server in its Host (no DNS
// rebinding); a POST must come from the server's own page (Origin, JSON
// body, a small body limit); off loopback a token is required, as a header
// or as the cookie the first URL (/?token=...) sets. Only the page and
// /api/... are served.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "web/reading_ring.h"
#include "web/request_queue.h"
#include "web/scan_records.h"
#include "web/status_board.h"

namespace kvtool {

struct DashboardServerOptions {
    std::string host = "127.0.0.1";
    int port = 8036;  // 0: any free port
    // Required when not empty.
    std::string token;
    // A client that takes nothing of its answer or stream for this long is
    // dropped.
    std::chrono::milliseconds writeTimeout{5000};
    std::size_t maxStreams = 16;
    std::size_t bodyLimit = 4096;
    // From a request's first byte to the end of its head, and on to the end
    // of its body.
    std::chrono::milliseconds headDeadline{10000};
    std::chrono::milliseconds bodyDeadline{5000};
    // Connections of one client address, and of all.
    std::size_t maxPerAddress = 32;
    std::size_t maxConnections = 512;
    // How long an action may wait for the loop to take it.
    std::chrono::milliseconds requestPatience{10000};
    // The most readings one answer or one stream event carries.
    std::size_t batchLimit = 5000;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string& host);

// The names (lower case, with the port) a request may give in its Host when
// the server listens on `listenHost`: that address, or the machine's name
// for any address, and the loopback names. An address the client reached
// the server at is taken besides.
std::set<std::string> dashboardHostNames(const std::string& listenHost, int port,
                                         const std::string& machineName);

struct DashboardRouteName {
    std::string method;
    std::string path;
};

class DashboardServer {
  public:
    // `scans`, when given, is served at /api/scan and /api/scan.csv.
    DashboardServer(DashboardServerOptions options, ReadingRing& readings, StatusBoard& status,
                    RequestQueue& requests, ScanRecords* scans = nullptr);
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    // Binds, listens and starts serving; returns the port. Throws
    // SetupFailure with the reason when it cannot listen.
    int start();
    void stop();

    std::size_t streamCount() const;
    // "http://127.0.0.1:8036/"
    std::string address() const;

    // Every route of the API (the page's files aside).
    static std::vector<DashboardRouteName> routes();

    struct Site;

  private:
    std::unique_ptr<Site> site_;
};

}  // namespace kvtool
