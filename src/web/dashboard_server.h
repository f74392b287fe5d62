// The dashboard's HTTP side: the built-in page, the JSON API and the live
// stream, on threads of its own (the HTTP library's). It reads the readings
// and the state the loop publishes and hands every action to the loop
// through the request queue; it never touches the module.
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
#include <string>
#include <thread>

#include "web/reading_ring.h"
#include "web/request_queue.h"
#include "web/scan_records.h"
#include "web/status_board.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kvtool {

struct DashboardServerOptions {
    std::string host = "127.0.0.1";
    int port = 8036;  // 0: any free port
    // Required when not empty.
    std::string token;
    // A stream client that takes nothing for this long is dropped.
    std::chrono::milliseconds writeTimeout{5000};
    std::size_t maxStreams = 16;
    std::size_t bodyLimit = 4096;
    // How long an action may wait for the loop to take it.
    std::chrono::milliseconds requestPatience{10000};
    // The most readings one answer or one stream event carries.
    std::size_t batchLimit = 5000;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string& host);

class DashboardServer {
  public:
    // `scans`, when given, is served at /api/scan and /api/scan.csv.
    DashboardServer(DashboardServerOptions options, ReadingRing& readings, StatusBoard& status,
                    RequestQueue& requests, ScanRecords* scans = nullptr);
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    // Binds and starts serving; returns the port. Throws std::runtime_error
    // with the reason when the address cannot be bound.
    int start();
    void stop();

    std::size_t streamCount() const { return streams_; }
    // "http://127.0.0.1:8036/"
    std::string address() const;

  private:
    struct Impl;
    // The state the loop published last, or the one given, with the
    // server's own fields.
    std::string stateJson() const;
    std::string stateJson(const std::string& moduleState) const;
    void serveStream(const httplib::Request& request, httplib::Response& response);
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    std::atomic<std::size_t> streams_{0};
    std::atomic<bool> stopping_{false};
    int boundPort_ = 0;
    // Tells a browser that reconnects whether this is the program it knew.
    long long instance_ = 0;
};

}  // namespace kvtool
