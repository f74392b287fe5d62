// The dashboard's HTTP side against a stand-in for the program's loop: every
// call, every refusal (and that a refused request never reaches the loop),
// the token off loopback, the stream and a client that stops reading, bodies
// however they are framed, and clients that are slow or many.
#include "web/dashboard_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "testing/raw_http_client.h"

namespace kvtool {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The loop's part: takes each request, records it and answers 200 with the
// number of actions applied so far.
class FakeLoop {
  public:
    explicit FakeLoop(RequestQueue& queue) : queue_(queue) {
        thread_ = std::thread([this] {
            while (!stop_) {
                if (auto ticket = queue_.take()) {
                    std::size_t applied = 0;
                    {
                        const std::lock_guard lock(mutex_);
                        actions_.push_back(ticket->action);
                        applied = actions_.size();
                    }
                    // The state right after this action, as the loop answers.
                    queue_.answer(*ticket, {200, R"({"connection":"signed on","applied":)" +
                                                     std::to_string(applied) + "}"});
                } else {
                    std::this_thread::sleep_for(2ms);
                }
            }
        });
    }
    ~FakeLoop() {
        stop_ = true;
        thread_.join();
    }
    std::vector<DashboardAction> actions() {
        const std::lock_guard lock(mutex_);
        return actions_;
    }

  private:
    // Held by reference, so the queue must outlive this object.
    RequestQueue& queue_;
    std::mutex mutex_;
    std::vector<DashboardAction> actions_;
    // Atomic because the destructor writes it on the test's thread while the loop thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Dashboard {
    explicit Dashboard(DashboardServerOptions options = {}, std::size_t ringSize = 1000)
        : ring(ringSize),
          loop(queue),
          server(prepared(std::move(options)), ring, status, queue, &scans) {
        // Published before start(), so the first request already finds a state. The flag decides
        // whether actions are accepted: with false, as the refusal test publishes later, a valid
        // POST gets 503.
        status.publish(R"({"connection":"signed on"})", true);
        port = server.start();
    }
    // Port 0 lets the system pick a free port, so tests can run side by side or next to a real
    // dashboard. The port actually bound comes from start(). Other options pass through unchanged.
    static DashboardServerOptions prepared(DashboardServerOptions options) {
        options.port = 0;
        return options;
    }
    // The 5 second read timeout makes a request that is never answered fail its test rather than
    // hang the run.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(5, 0);
        return c;
    }
    // The host and port as a client names them; used for the Origin header and for the
    // hand-written stream request.
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // Time and count restart from the same base on each call, so two calls produce equal values.
    // Tests tell readings apart by the sequence number, which is not set here and counts on from 1
    // across calls.
    void pushReadings(int n) {
        for (int i = 0; i < n; ++i) {
            WebReading reading;
            reading.unixSeconds = 1798000000.0 + i;
            reading.count = 8388608 + i;
            reading.volts = 0.5f;
            reading.voltsText = "0.500000";
            reading.channel = 2;
            ring.push(reading);
        }
    }

    // The order of these members matters. The loop and the server refer to the ones above them,
    // and destruction runs backwards: the server goes first, while the loop can still answer, then
    // the loop joins its thread, and only then the queue and the data go.
    ReadingRing ring;
    StatusBoard status;
    RequestQueue queue;
    ScanRecords scans;
    FakeLoop loop;
    DashboardServer server;
    int port = 0;
};

// Posts a body as JSON. Without extra headers no Origin is sent, and the server accepts such a
// request; the refusal test adds headers to change that.
httplib::Result postJson(httplib::Client& client, const std::string& path, const std::string& body,
                         httplib::Headers headers = {}) {
    return client.Post(path.c_str(), headers, body, "application/json");
}

TEST(DashboardServer, ServesThePageTheStateAndTheReadings) {
    Dashboard dashboard;
    dashboard.pushReadings(5);
    auto client = dashboard.client();

    const auto page = client.Get("/");
    // A Result without a response must not be dereferenced, so this has to stop the test before
    // the status is read.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<canvas id=\"chart\""), std::string::npos);
    EXPECT_EQ(client.Get("/app.js")->status, 200);

    const auto state = client.Get("/api/state");
    ASSERT_TRUE(state);
    const Json stateJson = Json::parse(state->body);
    EXPECT_EQ(stateJson["connection"], "signed on");
    EXPECT_EQ(stateJson["latest"], 5);

    // The since parameter is exclusive: of the readings 1 to 5, since=2 gives 3, 4 and 5. The last
    // of them was pushed with i = 4, hence the count 8388608 + 4 = 8388612.
    const Json since = Json::parse(client.Get("/api/readings?since=2")->body);
    ASSERT_EQ(since["readings"].size(), 3u);
    EXPECT_EQ(since["readings"][0]["seq"], 3);
    EXPECT_EQ(since["readings"][2]["count"], 8388612.0);
    EXPECT_EQ(since["skipped"], 0);

    // Unlike since, from and to are both inclusive, so 2 to 3 gives two rows.
    const auto csv = client.Get("/api/readings.csv?from=2&to=3");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    const std::string header =
        "time,source,scan,channel,control,count,volts,gain,word_length,polarity,"
        "sample_rate_hz,averaging,message\r\n";
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    ASSERT_EQ(csv->body.rfind(header, 0), 0u) << csv->body;
    const std::string rows = csv->body.substr(header.size());
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2);
    // Sequence number 2 was pushed with i = 1, so its count is 8388609. The scan column stays
    // empty for a live reading, and the leading comma skips the time column.
    EXPECT_NE(rows.find(",live,,2,0,8388609,0.500000,1,24,bipolar,"), std::string::npos) << rows;
}

TEST(DashboardServer, ServesTheRowsOfTheScanRun) {
    Dashboard dashboard;
    for (int number = 1; number <= 2; ++number) {
        LogRow row;
        row.time = "2026-12-24T09:01:02.345+01:00";
        row.source = "scan";
        row.scan = number;
        row.channel = 0;
        row.control = 1;
        row.count = 9227469;
        row.volts = "0.510000";
        dashboard.scans.add(row);
    }
    auto client = dashboard.client();
    const Json all = Json::parse(client.Get("/api/scan")->body);
    ASSERT_EQ(all["rows"].size(), 2u);
    EXPECT_EQ(all["rows"][1]["scan"], 2);
    EXPECT_EQ(all["rows"][1]["volts"], 0.51);
    // The next value is what a client passes as since to get only newer rows. With since=1, one of
    // the two rows is left.
    EXPECT_EQ(all["next"], 2);
    const Json later = Json::parse(client.Get("/api/scan?since=1")->body);
    ASSERT_EQ(later["rows"].size(), 1u);
    EXPECT_EQ(later["run"], all["run"]);
    const std::string csv = client.Get("/api/scan.csv")->body;
    // The leading line break ties the match to the start of a row, here the one of scan 2.
    EXPECT_NE(csv.find("\r\n2026-12-24T09:01:02.345+01:00,scan,2,0,1,9227469,0.510000,"),
              std::string::npos)
        << csv;

    dashboard.scans.clear();
    // Clearing begins a new run. A client still asking from its old position gets no rows, and the
    // changed run value tells it that the position belongs to an earlier run.
    const Json fresh = Json::parse(client.Get("/api/scan?since=2")->body);
    EXPECT_NE(fresh["run"], all["run"]);
    EXPECT_TRUE(fresh["rows"].empty());
}

// The ring keeps 10 readings, so after 25 pushes it holds 16 to 25. A client that had seen up to 3
// should get 4 next, but 4 to 15 are overwritten, which makes 12 skipped. The limit then cuts the
// answer to 16 to 19, while latest still names 25.
TEST(DashboardServer, ARingThatOverflowedTellsWhatWasSkipped) {
    Dashboard dashboard({}, 10);
    dashboard.pushReadings(25);
    auto client = dashboard.client();
    const Json batch = Json::parse(client.Get("/api/readings?since=3&limit=4")->body);
    EXPECT_EQ(batch["skipped"], 12);  // 4..15 are gone
    ASSERT_EQ(batch["readings"].size(), 4u);
    EXPECT_EQ(batch["readings"][0]["seq"], 16);
    EXPECT_EQ(batch["latest"], 25);
}

TEST(DashboardServer, EachActionReachesTheLoopAsChecked) {
    Dashboard dashboard;
    auto client = dashboard.client();
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"/api/settings",
         R"({"channel":3,"averaging":16,"polarity":"unipolar","sampleRateHz":100})"},
        {"/api/output", R"({"code":165})"},
        {"/api/dac", R"({"output":2,"volts":-1.25})"},
        {"/api/inputs", ""},
        {"/api/checksum", "{}"},
        {"/api/calibrate", R"({"kind":"full-scale"})"},
        {"/api/spread", "{}"},
        {"/api/scan", R"({"channels":[[0,1],null,[2,2]],"interval":1.5,"scans":3})"},
        {"/api/scanstop", "{}"},
        {"/api/sleep", "{}"},
        {"/api/wake", ""},
    };
    std::size_t applied = 0;
    for (const auto& [path, body] : calls) {
        const auto answer = postJson(client, path, body);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 200) << path << ": " << answer->body;
        // The loop's state after this action, with the server's own fields.
        const Json state = Json::parse(answer->body);
        EXPECT_EQ(state["applied"], ++applied) << path;
        EXPECT_EQ(state["connection"], "signed on") << path;
        EXPECT_TRUE(state.contains("latest")) << path;
    }
    const auto actions = dashboard.loop.actions();
    ASSERT_EQ(actions.size(), calls.size());
    const auto& settings = std::get<SettingsChange>(actions[0]);
    EXPECT_EQ(settings.channel, 3);
    EXPECT_EQ(settings.averaging, 16);
    EXPECT_EQ(settings.unipolar, true);
    EXPECT_EQ(settings.sampleRateHz, 100.0);
    EXPECT_FALSE(settings.gain.has_value());
    EXPECT_EQ(std::get<OutputChange>(actions[1]).code, 165);
    EXPECT_EQ(std::get<DacChange>(actions[2]).output, 2);
    EXPECT_EQ(std::get<DacChange>(actions[2]).volts, -1.25);
    EXPECT_TRUE(std::holds_alternative<DigitalInputsQuery>(actions[3]));
    EXPECT_TRUE(std::holds_alternative<ChecksumQuery>(actions[4]));
    EXPECT_EQ(std::get<CalibrationRequest>(actions[5]).kind, CalibrationKind::FullScale);
    EXPECT_TRUE(std::holds_alternative<SpreadReset>(actions[6]));
    const auto& scan = std::get<ScanStart>(actions[7]);
    EXPECT_EQ(scan.type, ScanStart::Type::Normal);
    EXPECT_EQ(scan.channels[0], std::make_optional(std::pair{0, 1}));
    EXPECT_FALSE(scan.channels[1].has_value());
    EXPECT_EQ(scan.channels[2], std::make_optional(std::pair{2, 2}));
    EXPECT_FALSE(scan.channels[5].has_value());
    EXPECT_EQ(scan.intervalSeconds, 1.5);
    EXPECT_EQ(scan.scans, 3);
    EXPECT_TRUE(std::holds_alternative<ScanStop>(actions[8]));
    EXPECT_TRUE(std::holds_alternative<ModuleSleep>(actions[9]));
    EXPECT_TRUE(std::holds_alternative<ModuleWake>(actions[10]));
}

TEST(DashboardServer, RefusesWhatIsNotSafeOrNotValidAndChangesNothing) {
    Dashboard dashboard;
    auto client = dashboard.client();
    const std::string ownOrigin = "http://" + dashboard.host();
    struct Case {
        std::string what;
        std::string path;
        std::string body;
        httplib::Headers headers;
        std::string contentType = "application/json";
        // This has no default, and rows are filled by position, so a row must spell out the
        // content type to reach the status. The field name may be left out where the refusal
        // concerns no single field.
        int status;
        std::string field = {};
    };
    // Rows are meant to fail for one reason each. The form post carries the server's own origin so
    // that only its content type is at fault, and the oversized body is 5002 bytes against a limit
    // of 4096. Numeric rows sit just past a bound where there is one, such as code 256 or
    // averaging 65536.
    const std::vector<Case> cases = {
        {"foreign origin",
         "/api/settings",
         R"({"channel":1})",
         {{"Origin", "http://evil.example"}},
         "application/json",
         403},
        {"cross-site fetch",
         "/api/settings",
         R"({"channel":1})",
         {{"Sec-Fetch-Site", "cross-site"}},
         "application/json",
         403},
        {"foreign host",
         "/api/settings",
         R"({"channel":1})",
         {{"Host", "evil.example:8036"}},
         "application/json",
         421},
        {"form post", "/api/settings", "channel=1", {{"Origin", ownOrigin}}, "text/plain", 415},
        {"oversized body",
         "/api/settings",
         std::string(5000, ' ') + "{}",
         {},
         "application/json",
         413},
        {"bad JSON", "/api/settings", R"({"channel":)", {}, "application/json", 400},
        {"not an object", "/api/settings", "[1]", {}, "application/json", 400},
        {"unknown field",
         "/api/settings",
         R"({"colour":1})",
         {},
         "application/json",
         400,
         "colour"},
        {"channel out of range",
         "/api/settings",
         R"({"channel":1,"ext":16})",
         {},
         "application/json",
         400,
         "ext"},
        {"gain not a power of two",
         "/api/settings",
         R"({"gain":3})",
         {},
         "application/json",
         400,
         "gain"},
        {"rate too high",
         "/api/settings",
         R"({"sampleRateHz":1028})",
         {},
         "application/json",
         400,
         "sampleRateHz"},
        {"averaging too high",
         "/api/settings",
         R"({"averaging":65536})",
         {},
         "application/json",
         400,
         "averaging"},
        {"word length",
         "/api/settings",
         R"({"wordBits":20})",
         {},
         "application/json",
         400,
         "wordBits"},
        {"channel as text",
         "/api/settings",
         R"({"channel":"3"})",
         {},
         "application/json",
         400,
         "channel"},
        {"output code", "/api/output", R"({"code":256})", {}, "application/json", 400, "code"},
        {"dac volts missing", "/api/dac", R"({"output":1})", {}, "application/json", 400, "volts"},
        {"calibration kind",
         "/api/calibrate",
         R"({"kind":"gain"})",
         {},
         "application/json",
         400,
         "kind"},
        {"scan without channels",
         "/api/scan",
         R"({"type":"normal"})",
         {},
         "application/json",
         400,
         "channels"},
        {"scan codes backwards",
         "/api/scan",
         R"({"channels":[[3,1]]})",
         {},
         "application/json",
         400,
         "channels"},
        {"seven scan channels",
         "/api/scan",
         R"({"channels":[null,null,null,null,null,null,null]})",
         {},
         "application/json",
         400,
         "channels"},
        {"single scan on channel 6",
         "/api/scan",
         R"({"type":"single","single":[6,0]})",
         {},
         "application/json",
         400,
         "single"},
        {"no scans",
         "/api/scan",
         R"({"channels":[[0,1]],"scans":0})",
         {},
         "application/json",
         400,
         "scans"},
        {"negative interval",
         "/api/scan",
         R"({"channels":[[0,1]],"interval":-1})",
         {},
         "application/json",
         400,
         "interval"},
        {"no such action", "/api/reboot", "{}", {}, "application/json", 404},
    };
    for (const Case& c : cases) {
        // Posts directly rather than through postJson, because the content type varies. A Host
        // header given in a row takes the place of the one the client would add.
        const auto answer = client.Post(c.path.c_str(), c.headers, c.body, c.contentType.c_str());
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->body;
        // For an oversized body only the status is checked; its answer need not be JSON.
        if (c.status != 413) {
            // Parsing without exceptions yields a discarded value for bad text, so the next line
            // fails with the case's name and the body instead of a thrown error.
            const Json refusal = Json::parse(answer->body, nullptr, false);
            ASSERT_TRUE(refusal.is_object()) << c.what << ": " << answer->body;
            EXPECT_FALSE(refusal.value("error", "").empty()) << c.what;
            if (!c.field.empty()) {
                EXPECT_EQ(refusal.value("field", ""), c.field) << c.what;
            }
        }
    }
    for (const char* path :
         {"/etc/passwd", "/../CMakeLists.txt", "/api/../index.html", "/x.html"}) {
        EXPECT_EQ(client.Get(path)->status, 404) << path;
    }
    // From the page's own origin the same request goes through.
    EXPECT_EQ(
        postJson(client, "/api/settings", R"({"channel":1})", {{"Origin", ownOrigin}})->status,
        200);
    // Exactly one action, the accepted request just above; none of the refused ones got as far as
    // the loop.
    EXPECT_EQ(dashboard.loop.actions().size(), 1u);

    // With the flag false, even a valid action is refused with 503 and never queued, so the count
    // of actions below stays at 1.
    dashboard.status.publish(R"({"connection":"module lost"})", false);
    const auto lost = postJson(client, "/api/settings", R"({"channel":2})");
    EXPECT_EQ(lost->status, 503);
    EXPECT_EQ(dashboard.loop.actions().size(), 1u);
}

TEST(DashboardServer, OffLoopbackEveryRequestNeedsTheToken) {
    DashboardServerOptions options;
    options.token = "0123456789abcdef0123456789abcdef";
    Dashboard dashboard(options);
    auto client = dashboard.client();
    EXPECT_EQ(client.Get("/api/state")->status, 401);
    EXPECT_EQ(client.Get("/")->status, 401);
    // The same length as the token but with a different last character; the header further down
    // has the whole token plus one character. Both must fail, so neither a matching start nor a
    // matching length is enough.
    EXPECT_EQ(client.Get("/?token=0123456789abcdef0123456789abcdee")->status, 401);
    EXPECT_EQ(postJson(client, "/api/settings", R"({"channel":1})")->status, 401);
    EXPECT_EQ(client.Get("/api/state", {{"X-KV-Token", options.token + "0"}})->status, 401);

    EXPECT_EQ(client.Get("/api/state", {{"X-KV-Token", options.token}})->status, 200);
    const auto first = client.Get(("/?token=" + options.token).c_str());
    ASSERT_TRUE(first);
    // The client does not follow redirects by default, so the 303 and its cookie can be examined.
    // The redirect to the bare page takes the token out of the address.
    EXPECT_EQ(first->status, 303);
    EXPECT_EQ(first->get_header_value("Location"), "/");
    const std::string cookie = first->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    // A browser sends back only the name and value, which end at the first semicolon; the
    // attributes after it stay behind.
    const std::string pair = cookie.substr(0, cookie.find(';'));
    // The cookie must be found even when another one comes before it.
    EXPECT_EQ(client.Get("/", {{"Cookie", "other=1; " + pair}})->status, 200);
    EXPECT_EQ(postJson(client, "/api/settings", R"({"channel":1})", {{"Cookie", pair}})->status,
              200);
    EXPECT_EQ(dashboard.loop.actions().size(), 1u);
}

// "METHOD PATH HTTP/1.1" with the headers and a body by its length.
std::string rawRequest(const std::string& method, const std::string& path, const std::string& host,
                       const std::vector<std::string>& headers = {}, const std::string& body = {}) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const std::string& header : headers) text += header + "\r\n";
    if (method == "POST")
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
    return text + "\r\n" + body;
}

// The status of one request on a connection of its own (0: no answer).
int rawStatus(int port, const std::string& request, std::string* body = nullptr) {
    RawHttpClient client(port);
    if (!client.send(request)) return 0;
    const auto response = client.response(5s);
    if (body && response) *body = response->body;
    return response ? response->status : 0;
}

std::string lastCharacterChanged(std::string token) {
    token.back() = token.back() == '0' ? '1' : '0';
    return token;
}

TEST(DashboardServer, WithATokenEveryRouteRefusesNoTokenAndOneWrongInItsLastCharacter) {
    DashboardServerOptions options;
    options.token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    Dashboard dashboard(options);
    std::vector<DashboardRouteName> routes = DashboardServer::routes();
    for (const char* page : {"/", "/app.js", "/style.css"}) routes.push_back({"GET", page});
    ASSERT_GT(routes.size(), 15u);
    const std::string wrong = lastCharacterChanged(options.token);
    std::size_t applied = 0;
    for (const DashboardRouteName& route : routes) {
        const std::string what = route.method + " " + route.path;
        const std::string body = route.method == "POST" ? "{}" : "";
        EXPECT_EQ(rawStatus(dashboard.port,
                            rawRequest(route.method, route.path, dashboard.host(), {}, body)),
                  401)
            << what << " without the token";
        for (const std::string& header :
             {"X-KV-Token: " + wrong, "Cookie: kvtool36_token=" + wrong}) {
            EXPECT_EQ(rawStatus(dashboard.port, rawRequest(route.method, route.path,
                                                           dashboard.host(), {header}, body)),
                      401)
                << what << " with " << header;
        }
        const int right =
            rawStatus(dashboard.port, rawRequest(route.method, route.path, dashboard.host(),
                                                 {"X-KV-Token: " + options.token}, body));
        EXPECT_NE(right, 401) << what << " with the token";
        EXPECT_NE(right, 0) << what << " with the token";
        if (route.method == "POST" && right == 200) ++applied;
    }
    EXPECT_EQ(rawStatus(dashboard.port, rawRequest("GET", "/?token=" + wrong, dashboard.host())),
              401);
    // Only requests with the token reached the loop.
    EXPECT_GT(applied, 3u);
    EXPECT_EQ(dashboard.loop.actions().size(), applied);
}

TEST(DashboardServer, EveryPostRouteRefusesOriginsThatAreNotExactlyItsOwn) {
    Dashboard dashboard;
    const std::string own = "http://" + dashboard.host();
    const std::vector<std::string> foreign = {
        "http://evil.example",
        own + ".evil.example",
        own + "0",
        own + "@evil.example",
        "https://" + dashboard.host(),
        "http://127.0.0.1",
        "http://localhost:" + std::to_string(dashboard.port) + ".evil.example",
        "null",
    };
    for (const DashboardRouteName& route : DashboardServer::routes()) {
        if (route.method != "POST") continue;
        for (const std::string& origin : foreign) {
            std::string body;
            EXPECT_EQ(rawStatus(dashboard.port,
                                rawRequest("POST", route.path, dashboard.host(),
                                           {"Origin: " + origin}, "{}"),
                                &body),
                      403)
                << route.path << " from " << origin;
            EXPECT_NE(body.find("another site"), std::string::npos) << body;
        }
        EXPECT_EQ(rawStatus(dashboard.port,
                            rawRequest("POST", route.path, dashboard.host(),
                                       {"Origin: " + own, "Sec-Fetch-Site: cross-site"}, "{}")),
                  403)
            << route.path;
    }
    EXPECT_TRUE(dashboard.loop.actions().empty());
    EXPECT_EQ(
        rawStatus(dashboard.port, rawRequest("POST", "/api/dac", dashboard.host(),
                                             {"Origin: " + own}, R"({"output":1,"volts":1})")),
        200);
}

// Each setting just outside its limits (refused, naming the field) and at
// them (taken).
TEST(DashboardServer, EverySettingIsTakenAtItsLimitsAndRefusedJustOutside) {
    Dashboard dashboard;
    auto client = dashboard.client();
    struct Case {
        std::string path;
        std::string body;
        std::string refusedField;  // empty: taken
    };
    const std::vector<Case> cases = {
        {"/api/settings", R"({"channel":0})", ""},
        {"/api/settings", R"({"channel":7})", ""},
        {"/api/settings", R"({"channel":-1})", "channel"},
        {"/api/settings", R"({"channel":8})", "channel"},
        {"/api/settings", R"({"channel":1.5})", "channel"},
        {"/api/settings", R"({"ext":0})", ""},
        {"/api/settings", R"({"ext":15})", ""},
        {"/api/settings", R"({"ext":-1})", "ext"},
        {"/api/settings", R"({"ext":16})", "ext"},
        {"/api/settings", R"({"gain":1})", ""},
        {"/api/settings", R"({"gain":128})", ""},
        {"/api/settings", R"({"gain":0})", "gain"},
        {"/api/settings", R"({"gain":6})", "gain"},
        {"/api/settings", R"({"gain":256})", "gain"},
        {"/api/settings", R"({"wordBits":16})", ""},
        {"/api/settings", R"({"wordBits":24})", ""},
        {"/api/settings", R"({"wordBits":32})", "wordBits"},
        {"/api/settings", R"({"polarity":"unipolar"})", ""},
        {"/api/settings", R"({"polarity":"bipolar"})", ""},
        {"/api/settings", R"({"polarity":"both"})", "polarity"},
        {"/api/settings", R"({"standby":true})", ""},
        {"/api/settings", R"({"standby":1})", "standby"},
        {"/api/settings", R"({"averaging":1})", ""},
        {"/api/settings", R"({"averaging":32768})", ""},
        {"/api/settings", R"({"averaging":0})", "averaging"},
        {"/api/settings", R"({"averaging":3})", "averaging"},
        {"/api/settings", R"({"filter":0})", ""},
        {"/api/settings", R"({"filter":2})", ""},
        {"/api/settings", R"({"filter":-1})", "filter"},
        {"/api/settings", R"({"filter":3})", "filter"},
        {"/api/settings", R"({"sampleRateHz":10})", ""},
        {"/api/settings", R"({"sampleRateHz":1027})", ""},
        {"/api/settings", R"({"sampleRateHz":9.99})", "sampleRateHz"},
        {"/api/settings", R"({"sampleRateHz":1027.01})", "sampleRateHz"},
        {"/api/output", R"({"code":0})", ""},
        {"/api/output", R"({"code":255})", ""},
        {"/api/output", R"({"code":-1})", "code"},
        {"/api/output", R"({"code":256})", "code"},
        {"/api/dac", R"({"output":1,"volts":0})", ""},
        {"/api/dac", R"({"output":5,"volts":0})", ""},
        {"/api/dac", R"({"output":0,"volts":0})", "output"},
        {"/api/dac", R"({"output":6,"volts":0})", "output"},
        {"/api/dac", R"({"output":1,"volts":"1"})", "volts"},
        {"/api/calibrate", R"({"kind":"offset"})", ""},
        {"/api/calibrate", R"({"kind":"system"})", ""},
        {"/api/calibrate", R"({"kind":"zero"})", "kind"},
        {"/api/scan", R"({"channels":[[0,15]],"scans":32767})", ""},
        {"/api/scan", R"({"channels":[[0,15]],"scans":32768})", "scans"},
        {"/api/scan", R"({"channels":[[0,16]]})", "channels"},
        {"/api/scan", R"({"channels":[[-1,0]]})", "channels"},
        {"/api/scan", R"({"type":"single","single":[5,15]})", ""},
        {"/api/scan", R"({"type":"single","single":[0,16]})", "single"},
        {"/api/scan", R"({"channels":[[0,1]],"interval":0})", "interval"},
    };
    std::size_t taken = 0;
    for (const Case& c : cases) {
        const auto answer = postJson(client, c.path, c.body);
        ASSERT_TRUE(answer) << c.body;
        if (c.refusedField.empty()) {
            EXPECT_EQ(answer->status, 200) << c.path << " " << c.body << ": " << answer->body;
            ++taken;
        } else {
            EXPECT_EQ(answer->status, 400) << c.path << " " << c.body;
            const Json refusal = Json::parse(answer->body, nullptr, false);
            EXPECT_EQ(refusal.value("field", ""), c.refusedField) << c.body;
            EXPECT_FALSE(refusal.value("error", "").empty()) << c.body;
        }
    }
    EXPECT_EQ(dashboard.loop.actions().size(), taken);
}

TEST(DashboardServer, ABodyOverTheLimitIsRefusedWithItsMessageHoweverItIsFramed) {
    Dashboard dashboard;
    const std::string head = "POST /api/settings HTTP/1.1\r\nHost: " + dashboard.host() +
                             "\r\nContent-Type: application/json\r\n";
    struct Case {
        std::string what;
        std::string request;
        int status;
    };
    const std::string longBody = std::string(5000, ' ') + "{}";
    std::string manyChunks;
    for (int i = 0; i < 5; ++i) manyChunks += "3e8\r\n" + std::string(1000, ' ') + "\r\n";
    const std::vector<Case> cases = {
        {"a length over the limit",
         head + "Content-Length: " + std::to_string(longBody.size()) + "\r\n\r\n" + longBody, 413},
        // Refused on the chunk's size, before its gigabyte could be read.
        {"one chunk of a gigabyte", head + "Transfer-Encoding: chunked\r\n\r\n40000000\r\n", 413},
        {"small chunks over the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + manyChunks,
         413},
        {"two lengths that agree", head + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"two lengths that differ", head + "Content-Length: 2\r\nContent-Length: 12\r\n\r\n{}",
         400},
        {"a length list", head + "Content-Length: 2, 2\r\n\r\n{}", 400},
        {"a length and chunks",
         head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
        {"another coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
        {"a malformed chunk", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n", 400},
        {"chunks within the limit",
         head + "Transfer-Encoding: chunked\r\n\r\n6\r\n{\"chan\r\n7;x=y\r\nnel\":1}\r\n0\r\n\r\n",
         200},
    };
    for (const Case& c : cases) {
        RawHttpClient client(dashboard.port);
        ASSERT_TRUE(client.send(c.request)) << c.what;
        const auto response = client.response(2s);
        ASSERT_TRUE(response) << c.what;
        EXPECT_EQ(response->status, c.status) << c.what << ": " << response->head;
        const Json answer = Json::parse(response->body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << c.what << ": " << response->body;
        if (c.status != 200) {
            EXPECT_FALSE(answer.value("error", "").empty()) << c.what;
        }
        if (c.status == 413) {
            EXPECT_NE(answer.value("error", "").find("4096"), std::string::npos) << c.what;
        }
    }
    ASSERT_EQ(dashboard.loop.actions().size(), 1u);
    EXPECT_EQ(std::get<SettingsChange>(dashboard.loop.actions()[0]).channel, 1);
}

TEST(DashboardServer, OnlyItsOwnNamesAreTakenInHost) {
    Dashboard dashboard;
    const std::string port = std::to_string(dashboard.port);
    struct Case {
        std::vector<std::string> hosts;
        int status;
    };
    const std::vector<Case> cases = {
        {{"127.0.0.1:" + port}, 200},
        {{"localhost:" + port}, 200},
        {{"LocalHost:" + port}, 200},
        {{"evil.example:" + port}, 421},
        {{"127.0.0.1:" + port + ".evil.example"}, 421},
        {{"127.0.0.1"}, 421},
        {{"127.0.0.1:" + port, "evil.example"}, 421},
        {{}, 421},
    };
    for (const Case& c : cases) {
        std::string request = "GET /api/state HTTP/1.1\r\n";
        for (const std::string& host : c.hosts) request += "Host: " + host + "\r\n";
        EXPECT_EQ(rawStatus(dashboard.port, request + "\r\n"), c.status)
            << (c.hosts.empty() ? "no Host" : c.hosts.front());
    }
    // Off loopback: the address listened on or, for any address, the name
    // printed; the loopback names always.
    const auto names = dashboardHostNames("0.0.0.0", 8036, "Bench-PC");
    EXPECT_EQ(names, (std::set<std::string>{"bench-pc:8036", "localhost:8036", "127.0.0.1:8036",
                                            "[::1]:8036"}));
    EXPECT_EQ(dashboardHostNames("192.0.2.7", 80, "x").count("192.0.2.7:80"), 1u);
    EXPECT_EQ(dashboardHostNames("192.0.2.7", 80, "x").count("x:80"), 0u);
    EXPECT_EQ(dashboardHostNames("fe80::1", 9, "x").count("[fe80::1]:9"), 1u);
}

// Sends one byte of a head every 100 ms until the server ends the
// connection; the seconds that took (or 10 s).
double secondsUntilCutOff(RawHttpClient& client, const std::string& head) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; std::chrono::steady_clock::now() - start < 10s; ++i) {
        if (!client.send(std::string(1, head[i % head.size()])) || client.closedWithin(100ms))
            break;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(DashboardServer, SlowAndIdleClientsAreLetGoAndNeverLockOthersOut) {
    DashboardServerOptions options;
    options.headDeadline = 600ms;
    options.bodyDeadline = 400ms;
    options.maxPerAddress = 4;
    options.maxConnections = 12;
    Dashboard dashboard(options);
    const std::string head = "GET /api/state HTTP/1.1\r\nHost: " + dashboard.host() + "\r\n";

    // A head a byte at a time: each byte renews nothing.
    {
        RawHttpClient slow(dashboard.port);
        const double seconds = secondsUntilCutOff(slow, head);
        EXPECT_GT(seconds, 0.5);
        EXPECT_LT(seconds, 1.5);
    }
    // A body announced and not sent.
    {
        RawHttpClient silent(dashboard.port);
        ASSERT_TRUE(
            silent.send("POST /api/settings HTTP/1.1\r\nHost: " + dashboard.host() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{"));
        EXPECT_TRUE(silent.closedWithin(1500ms));
    }
    // Four heads under way from one address hold all its room: a fifth from
    // it is refused with the message, a client from elsewhere is answered.
    std::vector<std::unique_ptr<RawHttpClient>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<RawHttpClient>(dashboard.port, "127.0.0.2"));
        ASSERT_TRUE(busy.back()->send("GET /api/st"));
    }
    std::this_thread::sleep_for(200ms);  // the server has read their first bytes
    {
        RawHttpClient fifth(dashboard.port, "127.0.0.2");
        fifth.send(head + "\r\n");
        const auto refused = fifth.response(2s);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_NE(refused->body.find("too many connections"), std::string::npos);
    }
    // Idle connections (nothing sent) give way to a new one, from the same
    // address and from any other when the server is full.
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(std::make_unique<RawHttpClient>(dashboard.port, "127.0.0.3"));
    for (int i = 0; i < 4; ++i)
        idle.push_back(std::make_unique<RawHttpClient>(dashboard.port, "127.0.0.4"));
    std::this_thread::sleep_for(100ms);
    for (const char* source : {"127.0.0.3", "127.0.0.5", "127.0.0.6"}) {
        const auto start = std::chrono::steady_clock::now();
        RawHttpClient client(dashboard.port, source);
        ASSERT_TRUE(client.send(head + "\r\n")) << source;
        const auto answer = client.response(2s);
        ASSERT_TRUE(answer) << source;
        EXPECT_EQ(answer->status, 200) << source;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << source;
    }
    // The heads under way were cut off at their deadline all the same.
    for (auto& client : busy) EXPECT_TRUE(client->closedWithin(1500ms));
}

// The events of a stream as far as `until` says, each (event, data).
std::vector<std::pair<std::string, Json>> streamEvents(
    httplib::Client& client, const std::string& path,
    const std::function<bool(const std::vector<std::pair<std::string, Json>>&)>& until) {
    std::vector<std::pair<std::string, Json>> events;
    // Network chunks do not follow event boundaries, so an unfinished event waits here until the
    // rest arrives.
    std::string buffer;
    client.Get(path.c_str(), [&](const char* data, std::size_t length) {
        buffer.append(data, length);
        // A blank line ends an event. The loop takes out as many complete events as the buffer
        // holds, since one chunk may bring several.
        for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
            const std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            std::string name;
            std::string payload;
            std::size_t at = 0;
            while (at < event.size()) {
                // The last line has no newline left, so find() gives npos and the minimum turns
                // that into the end of the event.
                const auto lineEnd = std::min(event.find('\n', at), event.size());
                const std::string line = event.substr(at, lineEnd - at);
                if (line.rfind("event: ", 0) == 0) name = line.substr(7);
                if (line.rfind("data: ", 0) == 0) payload = line.substr(6);
                at = lineEnd + 1;
            }
            // A block without an event name is passed over. A named one must carry JSON data, or
            // the parse throws.
            if (!name.empty()) events.emplace_back(name, Json::parse(payload));
        }
        // Returning false ends the request, the normal way out of an endless stream. The condition
        // is asked once per chunk, so the result may hold more events than it needed.
        return !until(events);
    });
    return events;
}

TEST(DashboardServer, TheStreamCarriesTheStateAndEveryReadingInOrder) {
    Dashboard dashboard;
    dashboard.pushReadings(3);
    // Pushes while the stream is open, so the test covers both stored readings (2 and 3, after
    // since=1) and live ones (4 to 7).
    std::thread pusher([&] {
        std::this_thread::sleep_for(100ms);
        dashboard.pushReadings(4);
    });
    auto client = dashboard.client();
    std::vector<std::uint64_t> sequences;
    const auto events = streamEvents(client, "/api/stream?since=1", [&](const auto& got) {
        // The callback gets the full list of events each time, so the numbers are collected
        // afresh; adding to the old ones would count them twice.
        sequences.clear();
        for (const auto& [name, data] : got) {
            if (name != "readings") continue;
            for (const Json& reading : data["readings"]) sequences.push_back(reading["seq"]);
        }
        return sequences.size() >= 6;
    });
    // Joined before the first assertion, because a failed ASSERT leaves the function and
    // destroying a thread that is still joinable ends the program.
    pusher.join();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().first, "state");
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7}));
}

TEST(DashboardServer, AClientThatStopsReadingIsDroppedAndTheLineGoesOn) {
    DashboardServerOptions options;
    // Shorter than the default of 5 seconds, so that the drop happens well within the deadlines
    // below.
    options.writeTimeout = 300ms;
    Dashboard dashboard(options, 5000);

    // A client that asks for the stream with a small window and never reads.
    const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    // The small receive buffer is set before connecting, so that unread data backs up to the
    // server sooner.
    const int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(dashboard.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        "GET /api/stream?since=0 HTTP/1.1\r\nHost: " + dashboard.host() + "\r\n\r\n";
    ASSERT_EQ(::write(stalled, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The stream opens on one of the server's threads some time after the request is written, so
    // its count has to be polled.
    while (dashboard.server.streamCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(dashboard.server.streamCount(), 1u);

    // Readings go on at full speed while it stalls, and it is dropped.
    double slowestPush = 0.0;
    // Pushing is what causes the drop: the server's writes only stall once the socket buffers are
    // full, and the write timeout runs from there. The limit is 10 seconds from when the deadline
    // was set.
    while (dashboard.server.streamCount() != 0 &&
           std::chrono::steady_clock::now() < deadline + 5s) {
        const auto before = std::chrono::steady_clock::now();
        dashboard.pushReadings(1000);
        // Keeps the worst batch rather than an average, since a single blocked push is what
        // matters. The bound of 0.2 seconds below is under the 300 ms write timeout, so a push
        // that waited out a stalled write would exceed it.
        slowestPush = std::max(
            slowestPush,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(dashboard.server.streamCount(), 0u);
    EXPECT_LT(slowestPush, 0.2);  // 1000 readings; a stalled client would hold them up
    ::close(stalled);

    // Another client still gets the state at once.
    auto client = dashboard.client();
    EXPECT_EQ(client.Get("/api/state")->status, 200);
}

}  // namespace
}  // namespace kvtool
