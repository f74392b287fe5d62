// kvtool36 serve: the live dashboard. The dashboard's loop (web/) owns the
// module's handle; the web server runs on its own thread and never touches
// the module. Here: the options, everything that can be refused before the
// ports are bound, the servers' start (the page's and the SCPI socket's) and
// the loop's run until a signal.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/subcommand_run.h"
#include "core/control_flow.h"
#include "core/module_events.h"
#include "core/setup_failure.h"
#include "loop/event_loop.h"
#include "module/module.h"
#include "scpi/scpi_server.h"
#include "web/dashboard_loop.h"
#include "web/dashboard_server.h"
#include "web/serve_instrument.h"
#include "web/web_token.h"

namespace kvtool {

namespace {

constexpr int DEFAULT_PORT = 8036;
constexpr std::size_t RING_READINGS = 1 << 16;
struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = DEFAULT_PORT;
    bool page = true;  // --listen none: SCPI alone
    std::string tokenFile;
    std::optional<ScpiServerOptions> scpi;
};

// ADDR:PORT, [IPV6]:PORT, or PORT alone on `host`.
std::pair<std::string, int> hostAndPort(const std::string& text, const std::string& host,
                                        const std::string& option) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return {host, integerArgument(text, 1, 65535, option + "'s port")};
    if (colon == 0) throw UsageError{option + " needs [ADDR:]PORT, not '" + text + "'"};
    std::string address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    return {address, integerArgument(text.substr(colon + 1), 1, 65535, option + "'s port")};
}

ServeOptions parseServeOptions(const std::vector<std::string>& arguments) {
    ServeOptions options;
    std::vector<std::string> allow;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (arguments[index] == "--listen" && index + 1 < arguments.size() &&
            arguments[index + 1] == "none") {
            options.page = false;
            ++index;
        } else if (arguments[index] == "--scpi" || arguments[index].rfind("--scpi=", 0) == 0) {
            // The port may be left out: 5025 on loopback.
            ScpiServerOptions scpi;
            std::optional<std::string> value;
            if (arguments[index] != "--scpi") {
                value = arguments[index].substr(7);
            } else if (index + 1 < arguments.size() && arguments[index + 1].rfind("--", 0) != 0) {
                value = arguments[++index];
            }
            if (value) std::tie(scpi.host, scpi.port) = hostAndPort(*value, scpi.host, "--scpi");
            options.scpi = scpi;
        } else if (const auto prefixes = optionValue(arguments, index, "--scpi-allow")) {
            std::size_t at = 0;
            while (at <= prefixes->size()) {
                const std::size_t end = std::min(prefixes->find(',', at), prefixes->size());
                const std::string prefix = prefixes->substr(at, end - at);
                if (!validAddressPrefix(prefix)) {
                    throw UsageError{
                        "--scpi-allow takes addresses or prefixes such as "
                        "192.168.1.0/24, not '" +
                        prefix + "'"};
                }
                allow.push_back(prefix);
                at = end + 1;
            }
        } else if (const auto listen = optionValue(arguments, index, "--listen")) {
            // ADDR:PORT, [IPV6]:PORT
            const auto colon = listen->rfind(':');
            if (colon == std::string::npos || colon == 0)
                throw UsageError{"--listen needs ADDR:PORT, not '" + *listen + "'"};
            std::string host = listen->substr(0, colon);
            if (host.size() > 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            options.host = host;
            options.port = integerArgument(listen->substr(colon + 1), 1, 65535, "--listen's port");
        } else if (const auto file = optionValue(arguments, index, "--token-file")) {
            options.tokenFile = *file;
        } else {
            throw UsageError{"unknown argument '" + arguments[index] + "'"};
        }
    }
    if (!allow.empty() && !options.scpi) throw UsageError{"--scpi-allow goes with --scpi"};
    if (!options.page && !options.scpi)
        throw UsageError{"--listen none leaves nothing to serve without --scpi"};
    if (options.scpi) {
        // A SCPI socket has no authentication: off loopback, only the
        // addresses named may connect.
        if (!isLoopbackHost(options.scpi->host) && allow.empty()) {
            throw UsageError{"--scpi on " + options.scpi->host +
                             " is off loopback: name the clients that may connect with "
                             "--scpi-allow PREFIX (a SCPI socket has no password)"};
        }
        options.scpi->allow = allow;
    }
    return options;
}

}  // namespace

int runServeCommand(SubcommandRun& run) {
    const ServeOptions options = parseServeOptions(run.arguments);
    EventLoop* events = run.clock.eventLoop();
    if (events == nullptr) {
        run.err << "kvtool36 serve: needs the program's own event loop\n";
        return SUBCOMMAND_FAILED;
    }
    // Everything that can be refused is, before the port is bound.
    run.loadSettings();
    DashboardServerOptions server;
    server.host = options.host;
    server.port = options.port;
    if (!options.tokenFile.empty()) {
        std::string why;
        server.token = readTokenFile(options.tokenFile, why);
        if (server.token.empty()) {
            run.err << "kvtool36 serve: can't take the token from " << options.tokenFile << ": "
                    << why << "\n";
            return SUBCOMMAND_USAGE;
        }
    } else if (!isLoopbackHost(options.host)) {
        server.token = generateWebToken();
    }

    ReadingRing readings(RING_READINGS);
    StatusBoard status;
    RequestQueue requests;
    ScanRecords scanRecords;
    DashboardEvents moduleEvents(eventsOf(run.session));
    run.session.events = &moduleEvents;
    Module module = run.module();
    module.useSettings(settingsOf(run.session.state));
    DashboardLoop loop({module, run.clock, moduleEvents, run.session.dataLog, readings, status,
                        requests, scanRecords});
    // The web side's requests wake the loop; it takes them between readings.
    struct Watch {
        EventLoop& loop;
        EventLoop::WatchId id;
        Watch(EventLoop& loop, EventLoop::WatchId id) : loop(loop), id(id) {}
        Watch(const Watch&) = delete;
        ~Watch() { loop.unwatch(id); }
    } const watch{*events, events->watch(requests.wakeDescriptor(),
                                         [&requests](short) { requests.clearWake(); })};

    // SCPI clients' messages wake the loop as the page's requests do.
    ServeInstrument instrument(loop);
    std::optional<ScpiServer> scpi;
    std::optional<Watch> scpiWatch;
    if (options.scpi) {
        ScpiServerOptions scpiOptions = *options.scpi;
        std::ostream& err = run.err;
        scpiOptions.report = [&err](const std::string& text) {
            err << "kvtool36 serve: " << text << std::endl;
        };
        scpi.emplace(scpiOptions, instrument);
        try {
            scpi->listen();
        } catch (const SetupFailure& failure) {
            run.err << "kvtool36 serve: " << failure.message << "\n";
            return SUBCOMMAND_FAILED;
        }
        ScpiServer& server = *scpi;
        scpiWatch.emplace(*events, events->watch(scpi->wakeDescriptor(),
                                                 [&server](short) { server.clearWake(); }));
        loop.serveScpi(*scpi);
    }

    DashboardServer web(server, readings, status, requests, &scanRecords);
    if (options.page) {
        try {
            web.start();
        } catch (const SetupFailure& failure) {
            run.err << "kvtool36 serve: " << failure.message << "\n";
            return SUBCOMMAND_FAILED;
        }
        // The only place the token is shown: the address to open, once.
        run.out << "kvtool36 serve: open " << web.address();
        if (!server.token.empty() && options.tokenFile.empty())
            run.out << "?token=" << server.token;
        run.out << std::endl;
    }
    if (scpi) {
        scpi->serve();
        run.out << "kvtool36 serve: SCPI on " << scpi->address() << std::endl;
    }
    // Whatever ends the loop, nothing on the web side waits for it any more.
    struct Closing {
        RequestQueue& requests;
        DashboardServer& web;
        std::optional<ScpiServer>& scpi;
        ~Closing() {
            requests.close();
            web.stop();
            if (scpi) scpi->stop();
        }
    } const closing{requests, web, scpi};
    try {
        loop.run();
    } catch (const EndProgram& end) {
        // Ctrl-C or a termination request: 128 + the signal.
        return end.exitStatus;
    }
    return SUBCOMMAND_DONE;
}

}  // namespace kvtool
