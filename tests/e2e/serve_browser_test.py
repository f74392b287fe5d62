#!/usr/bin/env python3
"""The dashboard in a real headless browser: Chromium driven through its
WebDriver (chromedriver) over HTTP on loopback, with the standard library
only, against `kvtool36 --simulate serve` and against kv36sim with a test
sine.

Usage: serve_browser_test.py BUILD_DIR [SCREENSHOT.png]
Exit status 0 when every check passed, 1 otherwise, 77 when Chromium or
chromedriver is not installed (the test is skipped).
"""
import base64
import threading
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import e2e_checks
from e2e_checks import check, free_port, http, wait_for

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
SCREENSHOT = sys.argv[2] if len(sys.argv) > 2 else os.path.join(BUILD, "serve-dashboard.png")
PROGRAM = os.path.join(BUILD, "kvtool36")
SIMULATOR = os.path.join(BUILD, "kv36sim")


class Browser:
    """A WebDriver session of chromedriver with headless Chromium."""

    def __init__(self, chromium, chromedriver, work):
        self.port = free_port()
        self.session = None
        self.driver = subprocess.Popen(
            [chromedriver, "--port=%d" % self.port, "--allowed-ips=127.0.0.1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % self.port
        try:
            self.start_session(chromium, work)
        except BaseException:
            # Chromium that cannot start must not leave its driver running.
            self.stop_driver()
            raise

    def start_session(self, chromium, work):
        if not wait_for("chromedriver", lambda: http("GET", self.base + "/status")[0] == 200):
            raise RuntimeError("chromedriver did not answer on " + self.base)
        arguments = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1280,2300",
                     "--user-data-dir=" + os.path.join(work, "chromium-profile")]
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")
        status, text = http("POST", self.base + "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": chromium, "args": arguments}}}})
        if status != 200:
            raise RuntimeError("no WebDriver session: " + text)
        self.session = json.loads(text)["value"]["sessionId"]

    def command(self, method, path, body=None):
        status, text = http(method, "%s/session/%s%s" % (self.base, self.session, path), body)
        value = json.loads(text)["value"] if text else None
        if status != 200:
            raise RuntimeError("%s %s: %s" % (method, path, value))
        return value

    def open(self, url):
        self.command("POST", "/url", {"url": url})

    def script(self, source, *arguments):
        return self.command("POST", "/execute/sync", {"script": source, "args": list(arguments)})

    def text(self, selector):
        return self.script("return document.querySelector(arguments[0]).textContent", selector)

    def choose(self, select, value):
        element = self.command("POST", "/element", {
            "using": "css selector", "value": '%s option[value="%s"]' % (select, value)})
        key = next(iter(element))
        self.command("POST", "/element/%s/click" % element[key], {})

    def screenshot(self, path):
        with open(path, "wb") as file:
            file.write(base64.b64decode(self.command("GET", "/screenshot")))

    def close(self):
        try:
            if self.session:
                http("DELETE", "%s/session/%s" % (self.base, self.session))
        except OSError:
            pass  # a driver that has gone is stopped all the same
        finally:
            self.stop_driver()

    def stop_driver(self):
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()


def start_serve(arguments, work, port):
    process = subprocess.Popen([PROGRAM] + arguments + ["serve", "--listen", "127.0.0.1:%d" % port],
                               cwd=work, stdout=subprocess.PIPE, text=True,
                               stderr=open(os.path.join(work, "serve-stderr.txt"), "a"))
    line = process.stdout.readline()
    return process, line


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def sent_frames(trace_path, token_name):
    """The (argument, checksum) of every frame with this token in a trace."""
    with open(trace_path) as trace:
        lines = [line.split() for line in trace]
    frames = []
    for i, fields in enumerate(lines):
        if len(fields) >= 6 and fields[1] == "sent" and fields[-1] == token_name:
            following = [f for f in lines[i + 1:i + 3] if len(f) >= 5 and f[1] == "sent"]
            if len(following) == 2:
                frames.append((int(following[0][4]), int(following[1][4])))
    return frames


def readings_count(browser):
    return int(browser.text("#reading-count"))


def test_live_page(browser, work):
    port = free_port()
    trace = os.path.join(work, "trace.txt")
    serve, line = start_serve(["--simulate", "--trace", trace], work, port)
    address = "http://127.0.0.1:%d/" % port
    try:
        check("serve prints the address to open", address in line, line)
        browser.open(address)
        check("the page loads", browser.script("return document.title") == "kvtool36 dashboard")
        check("the page says signed on",
              wait_for("signed on", lambda: browser.text("#connection") == "signed on"))
        first = wait_for("readings", lambda: readings_count(browser) >= 3 and browser.text("#value"))
        check("the value is shown in volts", first and first.endswith("V"), first)
        before = browser.script("return [kvDashboard.shownTo, "
                                "document.getElementById('chart').toDataURL()]")
        check("the value and the chart move", wait_for("the chart to move", lambda: (
            browser.script("return [kvDashboard.shownTo, "
                           "document.getElementById('chart').toDataURL()]") != before
            and readings_count(browser) > 5)))

        browser.choose("#set-channel", "3")
        check("a channel changed on the page reaches the readings", wait_for(
            "channel 3", lambda: browser.script("return kvDashboard.latestChannel()") == 3))
        browser.choose("#set-averaging", "4")
        check("the averaging shows as changed",
              wait_for("averaging 4", lambda: browser.text("#averaging-shown") == "4"))
        check("the channel frame is the one the emulator expects: 3 * 16 + 0",
              (48, 49) in sent_frames(trace, "TOKEN_SET_CHANNEL"), sent_frames(trace, "TOKEN_SET_CHANNEL"))
        check("the averaging frame carries the exponent 2",
              (2, 6) in sent_frames(trace, "TOKEN_SET_AVERAGING"), sent_frames(trace, "TOKEN_SET_AVERAGING"))

        browser.script("document.getElementById('set-sampleRateHz').value = '5000'")
        browser.script("document.getElementById('apply-rate').click()")
        check("a rate out of range is refused next to its control", wait_for(
            "the refusal", lambda: "10 to 1027" in browser.text('.refusal[data-for="sampleRateHz"]')))

        # Z on the page: the readings stop while it sleeps and go on once woken.
        browser.script("document.getElementById('sleep').click()")
        check("the module sleeps", wait_for("asleep", lambda: browser.text("#asleep") == "asleep"))
        asleep = readings_count(browser)
        time.sleep(1.0)
        check("no readings while it sleeps", readings_count(browser) == asleep)
        browser.script("document.getElementById('wake').click()")
        check("and it reads again once woken", wait_for(
            "awake", lambda: browser.text("#asleep") == "awake" and readings_count(browser) > asleep + 3, 30))

        # A scan started from the page fills its table as the scans arrive.
        browser.script("""
            for (let k = 0; k < 6; k++) document.getElementById('scan-on-' + k).checked = false;
            document.getElementById('scan-on-0').checked = true;
            document.getElementById('scan-from-0').value = '0';
            document.getElementById('scan-to-0').value = '1';
            document.getElementById('scan-on-2').checked = true;
            document.getElementById('scan-from-2').value = '0';
            document.getElementById('scan-to-2').value = '0';
            document.getElementById('scan-type').value = 'normal';
            document.getElementById('scan-interval').value = '2';
            document.getElementById('scan-count').value = '3';
            document.getElementById('scan-start').click();""")
        check("the scan runs", wait_for("the scan to run", lambda: "running" in browser.text("#scan-progress")
                                        or "last run" in browser.text("#scan-progress")),
              browser.script("return Array.from(document.querySelectorAll('.refusal'))"
                             ".map(e => e.textContent).join('|')"))
        check("a scan started from the page fills its table", wait_for(
            "three scans", lambda: browser.script(
                "return document.querySelectorAll('#scan-table tbody tr').length") == 3, 30))
        check("the scan ends complete",
              wait_for("complete", lambda: "3 scans, complete" in browser.text("#scan-progress"), 30))
        heading = browser.script("return Array.from(document.querySelectorAll('#scan-table th'))"
                                 ".map(th => th.textContent)")
        check("its columns are the channels and codes scanned",
              heading == ["scan", "time", "ch 0 ctl 0", "ch 0 ctl 1", "ch 2 ctl 0"], heading)
        cells = browser.script("return Array.from(document.querySelectorAll('#scan-table tbody tr')[0]"
                               ".cells).map(c => c.textContent)")
        # The emulator's channels carry 0.5 V x (c + 1) + 10 mV x e.
        check("the table shows the emulator's voltages",
              [round(float(v), 2) for v in cells[2:]] == [0.5, 0.51, 1.5], cells)
        status, text = http("GET", address + "api/scan.csv")
        check("the scan's CSV holds its nine values", status == 200 and text.count("\r\n") == 10, text[:300])
        after_scan = readings_count(browser)
        check("live readings go on after the scan, on the channel set before it", wait_for(
            "readings again", lambda: browser.text("#connection") == "signed on"
            and readings_count(browser) > after_scan + 3
            and browser.script("return kvDashboard.latestChannel()") == 3, 30))

        # The CSV of the window holds exactly the readings the page shows.
        browser.script("document.getElementById('pause').click()")
        time.sleep(0.3)
        shown = browser.script("return kvDashboard.readingsShown()")
        csv = browser.script(
            "const done = arguments[arguments.length - 1];"
            "return document.getElementById('download-csv').href", )
        status, text = http("GET", csv)
        rows = [row.split(",") for row in text.strip().split("\r\n")]
        header = rows[0]
        check("the CSV has the data log's columns", header[:7] == [
            "time", "source", "scan", "channel", "control", "count", "volts"], header)
        counts = [float(row[header.index("count")]) for row in rows[1:]]
        check("the CSV download holds the readings shown",
              len(shown) > 0 and counts == [float(count) for _, count in shown],
              "%d rows, %d shown" % (len(counts), len(shown)))
        browser.script("document.getElementById('pause').click()")

        # The page finds the program again when it is restarted.
        stop(serve)
        check("the page says when the program is not reachable", wait_for(
            "not reachable", lambda: "not reachable" in browser.text("#connection"), 20))
        serve, _ = start_serve(["--simulate"], work, port)
        count = readings_count(browser)
        check("and reconnects by itself when it is back", wait_for(
            "signed on again", lambda: browser.text("#connection") == "signed on"
            and readings_count(browser) > count + 3, 40))
    finally:
        stop(serve)


def test_noise_and_module_lost(browser, work):
    simulator = subprocess.Popen([SIMULATOR, "--sine", "2:0.01", "--noise", "1"],
                                 stdout=subprocess.PIPE, text=True)
    device = simulator.stdout.readline().strip()
    port = free_port()
    serve, _ = start_serve(["--com1", device], work, port)
    address = "http://127.0.0.1:%d" % port
    try:
        wait_for("sign-on", lambda: json.loads(http("GET", address + "/api/state")[1])
                 ["connection"] == "signed on", 60)
        status, _ = http("POST", address + "/api/settings", {"channel": 0})
        check("channel 0 carries the test sine", status == 200, status)
        browser.open(address + "/")
        # A 10 s window of readings at 10 Hz holds twenty periods of the sine.
        time.sleep(12)
        histogram = browser.script("return kvDashboard.histogram")
        spectrum = browser.script("return kvDashboard.spectrum")
        mean = histogram and histogram["meanVolts"]
        spread = histogram and histogram["sdVolts"]
        check("the histogram's mean is the channel's 0.5 V", mean and abs(mean - 0.5) < 0.002, mean)
        check("its spread is the sine's 10 mV / sqrt(2)",
              spread and abs(spread - 0.01 / 2 ** 0.5) < 0.0015, spread)
        check("the spectrum's peak is at the sine's 2 Hz",
              spectrum and abs(spectrum["peakHz"] - 2.0) <= max(0.3, 2 * spectrum["binHz"]), spectrum)
        check("the histogram and the spectrum say so on the page",
              "mean" in browser.text("#histogram-stats") and "peak" in browser.text("#spectrum-stats"))
        browser.screenshot(SCREENSHOT)
        check("a screenshot of the page was taken", os.path.getsize(SCREENSHOT) > 10000)

        simulator.send_signal(signal.SIGSTOP)
        check('the page shows "module lost" when the module stops answering', wait_for(
            "module lost", lambda: browser.text("#connection").startswith("module lost"), 30))
        simulator.send_signal(signal.SIGCONT)
        check("and recovers when it answers again", wait_for(
            "signed on again", lambda: browser.text("#connection") == "signed on", 90))
        count = readings_count(browser)
        check("the readings go on", wait_for("new readings", lambda: readings_count(browser) > count + 3))

        # A figure, not a check: one frame over 100,000 readings (100 s at
        # the fastest line rate the page could see, 1 kHz here), drawn as
        # the page draws it.
        shown, chart, noise = browser.script("""
            const start = data.latest.t;
            for (let i = 1; i <= 100000; i++) {
              addReading(Object.assign({}, data.latest, {seq: data.lastSeq + 1, t: start + i / 1000,
                                        volts: 0.5 + 0.01 * Math.sin(i / 50), count: 8388608 + i % 97}));
            }
            view.windowSeconds = 0;
            const before = performance.now();
            const range = drawChart();
            const charted = performance.now();
            drawHistogram(range); drawSpectrum(range);
            return [range.to - range.from, charted - before, performance.now() - charted];""")
        print("figure: over %d readings, the chart took %.1f ms, the histogram and the spectrum %.1f ms"
              % (shown, chart, noise))
    finally:
        stop(serve)
        simulator.send_signal(signal.SIGCONT)
        stop(simulator)


def test_request_during_long_conversion(work):
    """A request is not held up by a conversion that takes an hour: the
    conversion is cancelled for it."""
    port = free_port()
    serve, _ = start_serve(["--simulate"], work, port)
    address = "http://127.0.0.1:%d" % port
    try:
        wait_for("sign-on", lambda: json.loads(http("GET", address + "/api/state")[1])
                 ["connection"] == "signed on", 60)
        status, _ = http("POST", address + "/api/settings", {"averaging": 32768})
        check("averaging 32768 at 10 Hz: a conversion of 55 minutes", status == 200, status)
        time.sleep(1.0)
        before = time.monotonic()
        status, text = http("POST", address + "/api/settings", {"channel": 2})
        seconds = time.monotonic() - before
        check("a request during it is answered within seconds",
              status == 200 and seconds < 5.0, "%s after %.1f s: %s" % (status, seconds, text[:200]))
        check("and applied", status == 200 and json.loads(text)["settings"]["channel"] == 2)

        # Two browsers at once: applied one after the other, each answered
        # with the state after its own change.
        answers = {}

        def browser_posts(name, body):
            answers[name] = http("POST", address + "/api/settings", body)

        posts = [threading.Thread(target=browser_posts, args=("channel", {"channel": 4})),
                 threading.Thread(target=browser_posts, args=("ext", {"ext": 5}))]
        for post in posts:
            post.start()
        for post in posts:
            post.join()
        settings = {name: json.loads(text)["settings"] for name, (code, text) in answers.items()
                    if code == 200}
        both = [name for name, s in settings.items() if s["channel"] == 4 and s["ext"] == 5]
        check("two browsers' requests are both applied", len(settings) == 2, answers)
        check("one after the other, each answered with the state after it",
              len(both) == 1 and all(s["channel"] == 4 if name == "channel" else s["ext"] == 5
                                     for name, s in settings.items()), settings)
    finally:
        stop(serve)


def main():
    chromium = shutil.which("chromium")
    chromedriver = shutil.which("chromedriver")
    if not chromium or not chromedriver:
        print("skipped: chromium and chromedriver are needed (scripts/install-deps test)")
        return 77
    for built in (PROGRAM, SIMULATOR):
        if not os.access(built, os.X_OK):
            print("FAIL: %s is not built" % built)
            return 1
    with tempfile.TemporaryDirectory(prefix="kv-serve-") as work:
        try:
            browser = Browser(chromium, chromedriver, work)
        except Exception as error:
            print("FAIL: the browser did not start: %s" % error)
            return 1
        try:
            test_live_page(browser, work)
            test_noise_and_module_lost(browser, work)
            test_request_during_long_conversion(work)
        finally:
            browser.close()
    print("%d passed, %d failed" % (e2e_checks.passed, e2e_checks.failed))
    return 0 if e2e_checks.failed == 0 and e2e_checks.passed > 0 else 1


if __name__ == "__main__":
    # Stopped from outside (ctest's time-out): the clean-ups of the finally
    # blocks still run, so no browser, driver or server is left behind.
    def stopped(number, frame):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # once: the clean-ups run undisturbed
        sys.exit(128 + number)

    signal.signal(signal.SIGTERM, stopped)
    sys.exit(main())
