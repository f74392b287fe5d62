// kvtool36 serve: the live dashboard. The dashboard's loop (web/) owns the
// module's handle; the web server runs on its own thread and never touches
// the module. Here: the options, everything that can be refused before the
// port is bound, the server's start and the loop's run until a signal.
#include <ostream>
#include <string>
#include <vector>

#include "cli/subcommand_run.h"
#include "core/control_flow.h"
#include "core/module_events.h"
#include "loop/event_loop.h"
#include "module/module.h"
#include "web/dashboard_loop.h"
#include "web/dashboard_server.h"
#include "web/web_token.h"

namespace kvtool {

namespace {

constexpr int DEFAULT_PORT = 8036;
constexpr std::size_t RING_READINGS = 1 << 16;
struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = DEFAULT_PORT;
    std::string tokenFile;
};

ServeOptions parseServeOptions(const std::vector<std::string>& arguments) {
    ServeOptions options;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (const auto listen = optionValue(arguments, index, "--listen")) {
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
        ~Watch() { loop.unwatch(id); }
    } const watch{*events, events->watch(requests.wakeDescriptor(),
                                         [&requests](short) { requests.clearWake(); })};

    DashboardServer web(server, readings, status, requests, &scanRecords);
    try {
        web.start();
    } catch (const std::runtime_error& error) {
        run.err << "kvtool36 serve: " << error.what() << "\n";
        return SUBCOMMAND_FAILED;
    }
    // The only place the token is shown: the address to open, once.
    run.out << "kvtool36 serve: open " << web.address();
    if (!server.token.empty() && options.tokenFile.empty()) run.out << "?token=" << server.token;
    run.out << std::endl;
    // Whatever ends the loop, nothing on the web side waits for it any more.
    struct Closing {
        RequestQueue& requests;
        DashboardServer& web;
        ~Closing() {
            requests.close();
            web.stop();
        }
    } const closing{requests, web};
    try {
        loop.run();
    } catch (const EndProgram& end) {
        // Ctrl-C or a termination request: 128 + the signal.
        return end.exitStatus;
    }
    return SUBCOMMAND_DONE;
}

}  // namespace kvtool
