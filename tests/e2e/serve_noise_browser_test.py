#!/usr/bin/env python3
"""The dashboard as an instrument in a real headless browser: the noise
views in engineering units with the digits the noise supports, the labelled
log axes of the spectral density and the Allan deviation, the band
integrated, stale readings greyed and gaps left open, the phone's width, an
input kept while it is edited, the DACs' reset told, the aliasing warning.
Chromium through chromedriver, against kv36sim with a test sine.

Usage: serve_noise_browser_test.py BUILD_DIR [SCREENSHOT_DIRECTORY]
Exit status 0 when every check passed, 1 otherwise, 77 when Chromium or
chromedriver is not installed (the test is skipped).
"""
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from xml.etree import ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_browser_test as web  # noqa: E402  (the browser and the program's helpers)

BUILD = web.BUILD
SHOTS = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else BUILD
check, wait_for, http = web.check, web.wait_for, web.http
VOLTS_PER_COUNT = 10.0 / 2 ** 24  # bipolar, 24 bits, gain 1
KEY_ENTER, KEY_ESCAPE = "\ue007", "\ue00c"


def start_simulator(*arguments):
    simulator = subprocess.Popen([web.SIMULATOR] + list(arguments), stdout=subprocess.PIPE, text=True)
    return simulator, simulator.stdout.readline().strip()


def end_simulator(simulator):
    simulator.send_signal(signal.SIGCONT)
    web.stop(simulator)


def signed_on(address):
    return wait_for("sign-on", lambda: web.json.loads(http("GET", address + "/api/state")[1])
                    ["connection"] == "signed on", 60)


def element(browser, selector):
    found = browser.command("POST", "/element", {"using": "css selector", "value": selector})
    return found[next(iter(found))]


def type_into(browser, selector, text):
    key = element(browser, selector)
    browser.command("POST", "/element/%s/clear" % key, {})
    browser.command("POST", "/element/%s/value" % key, {"text": text})


def shoot(browser, selector, name):
    """A PNG of one element of the page, in SHOTS."""
    path = os.path.join(SHOTS, name)
    browser.script("document.querySelector(arguments[0]).scrollIntoView()", selector)
    time.sleep(0.5)
    png = browser.command("GET", "/element/%s/screenshot" % element(browser, selector))
    with open(path, "wb") as file:
        file.write(web.base64.b64decode(png))
    check("a screenshot of %s was taken" % selector, os.path.getsize(path) > 5000, path)


def noise_of_channel(browser, channel, seconds=40):
    """The page's last analysis once it is of this channel and has every view."""
    return wait_for("the analysis of channel %d" % channel, lambda: browser.script(
        "const a = kvDashboard.noise;"
        "return a && a.channel === arguments[0] && a.stats && a.asd && a.allan"
        " && kvDashboard.latestChannel() === arguments[0] && kvDashboard.readingsShown().length > 10"
        " && kvDashboard.windowChannels().every(c => c === arguments[0]) ? a : null", channel), seconds)


def decimals_of(text):
    number = text.split(" ")[0]
    return len(number.split(".")[1]) if "." in number else 0


def expected_digit(sigma, resolution):
    """The decade of the last digit: a tenth of sigma, no finer than a count."""
    return math.floor(math.log10(max(sigma / 10, resolution)) + 1e-9)


def test_units_and_log_axes(browser, address):
    browser.open(address + "/")
    check("the page signs on", wait_for("signed on", lambda: browser.text("#connection") == "signed on"))
    # Channel 7 reads a few microvolts of noise; channel 0 half a volt and the sine.
    for channel, prefix, value_volts in ((7, "µ", None), (0, "m", 0.5)):
        status, _ = http("POST", address + "/api/settings", {"channel": channel})
        analysis = noise_of_channel(browser, channel)
        check("the program's analysis of channel %d reaches the page" % channel, analysis is not None)
        if not analysis:
            continue
        shown = browser.script("return [document.getElementById('value').textContent,"
                               " kvDashboard.noise.stats.sigmaVolts, kvDashboard.valueVolts,"
                               " kvDashboard.liveTicks.volts, kvDashboard.histogramTicks,"
                               " document.getElementById('noise-mean').textContent]")
        value, sigma, latest, ticks, histogram_ticks, mean = shown
        pattern = r"^-?\d+(\.\d+)? %sV$" % prefix
        check("channel %d's value is in %sV: %s" % (channel, prefix, value), re.match(pattern, value), value)
        digit = expected_digit(sigma, VOLTS_PER_COUNT)
        shown_digit = {"µ": -6, "m": -3}[prefix] - decimals_of(value)
        check("its last digit is at a tenth of sigma (%.3g V), no finer than a count" % sigma,
              shown_digit == digit, "%s: digit 1e%d, expected 1e%d" % (value, shown_digit, digit))
        number = float(value.split(" ")[0]) * {"µ": 1e-6, "m": 1e-3}[prefix]
        check("and it is the reading's value", abs(number - latest) <= 10 ** digit, (value, latest))
        check("the chart's ticks are in %sV with one number of decimals" % prefix,
              ticks and len(ticks) >= 2 and all(t.endswith(" %sV" % prefix) for t in ticks)
              and len({decimals_of(t) for t in ticks}) == 1, ticks)
        check("the histogram's volts axis has ticks, in %sV" % prefix,
              histogram_ticks and len(histogram_ticks) >= 2 and all(t.endswith("V") for t in histogram_ticks)
              and any(t.endswith(" %sV" % prefix) for t in histogram_ticks), histogram_ticks)
        check("the mean of the window is in %sV" % prefix, (" %sV" % prefix) in mean, mean)
        if value_volts is None:
            time.sleep(2)
            shoot(browser, "#noise", "serve-noise-microvolts.png")
        else:
            check("channel 0's mean is its 0.5 V", abs(analysis["stats"]["meanVolts"] - value_volts) < 0.002,
                  analysis["stats"]["meanVolts"])

    # The log-log views: a labelled decade on each axis, and the same in their SVG.
    axes = browser.script("return kvDashboard.axes")
    spectrum, allan = axes.get("spectrum", {}), axes.get("allan", {})
    decade = r"^(0\.0*1|1|10|100) "
    check("the spectrum's frequency axis has its decades labelled in Hz",
          len([x for x in spectrum.get("x", []) if re.match(decade + "Hz$", x)]) >= 2, spectrum)
    check("its density axis has its decades labelled in V/√Hz",
          len([y for y in spectrum.get("y", []) if re.match(decade + "[pnµm]?V/√Hz$", y)]) >= 2, spectrum)
    check("the Allan deviation's τ axis has its decades labelled in s",
          len([x for x in allan.get("x", []) if re.match(decade + "s$", x)]) >= 2, allan)
    check("its deviation axis has its decades labelled in V",
          len([y for y in allan.get("y", []) if re.match(decade + "[pnµm]?V$", y)]) >= 2, allan)
    svgs = browser.script("return [noiseSvg('spectrum'), noiseSvg('allan'), chartSvg()]")
    try:
        for svg in svgs:
            ElementTree.fromstring(svg)
        check("the SVG downloads are well-formed", True)
    except ElementTree.ParseError as error:
        check("the SVG downloads are well-formed", False, error)
    check("the spectrum's SVG carries its axes' labels",
          all(">%s<" % label in svgs[0] for label in spectrum.get("x", []) + spectrum.get("y", [])))
    check("the Allan deviation's SVG carries its axes' labels",
          all(">%s<" % label in svgs[1] for label in allan.get("x", []) + allan.get("y", [])))
    check("the chart's SVG has its time axis in clock time and its volts axis",
          len(re.findall(r">\d\d:\d\d:\d\d(\.\d+)?<", svgs[2])) >= 2 and re.search(r">-?[\d.]+ mV<", svgs[2]))
    floor = browser.text("#noise-floor")
    check("the density floor is a number in nV/√Hz", re.match(r"^\d+(\.\d+)? nV/√Hz( \(.*\))?$", floor), floor)
    check("the 2 Hz sine shows as the spectrum's peak",
          re.search(r"peak (1\.9\d|2\.0\d) Hz", browser.text("#spectrum-stats")), browser.text("#spectrum-stats"))

    # The band typed is sent, and its RMS is the sine's 10 mV / sqrt(2).
    type_into(browser, "#band-lo", "1")
    type_into(browser, "#band-hi", "3" + KEY_ENTER)
    band = wait_for("the band's answer", lambda: browser.script(
        "const b = kvDashboard.noise && kvDashboard.noise.band;"
        "return b && b.loHz === 1 && b.hiHz === 3 ? b : null"))
    check("the band typed is the band the program integrates", band is not None)
    check("its RMS is the sine's", band and abs(band["rmsVolts"] - 0.01 / 2 ** 0.5) < 0.0015, band)
    check("and the page says so in mV",
          re.match(r"^\d+(\.\d+)? mV RMS from 1\.00 Hz to 3\.00 Hz$", browser.text("#band-rms")),
          browser.text("#band-rms"))
    time.sleep(1)
    shoot(browser, "#noise", "serve-noise.png")


def test_input_kept_while_edited(browser, address):
    browser.open(address + "/")
    wait_for("signed on", lambda: browser.text("#connection") == "signed on")
    wait_for("the state", lambda: browser.script("return kvDashboard.stateUpdates") > 0)
    type_into(browser, "#set-sampleRateHz", "55.5")
    browser.script("document.getElementById('set-sampleRateHz').blur()")
    updates = browser.script("return kvDashboard.stateUpdates")
    for channel in (2, 4, 1):
        http("POST", address + "/api/settings", {"channel": channel})
        time.sleep(0.3)
    followed = wait_for("three state updates", lambda: browser.script("return kvDashboard.stateUpdates") >= updates + 3
                        and browser.script("return document.getElementById('set-channel').value") == "1")
    check("state updates came, and a control not edited follows them", followed)
    kept = browser.script("return document.getElementById('set-sampleRateHz').value")
    check("a value typed, then left, is kept through them", kept == "55.5", kept)
    check("and marked as not sent", browser.script(
        "return document.getElementById('set-sampleRateHz').classList.contains('edited')"))
    rate = web.json.loads(http("GET", address + "/api/state")[1])["settings"]["sampleRateHz"]
    check("the rate in force is not changed by typing", abs(rate - 55.5) > 1, rate)
    type_into(browser, "#set-sampleRateHz", KEY_ESCAPE)
    check("Esc gives the control back to the state", wait_for("the rate in force", lambda: abs(float(
        browser.script("return document.getElementById('set-sampleRateHz').value")) - rate) < 0.01, 5))
    type_into(browser, "#set-sampleRateHz", "20" + KEY_ENTER)
    check("Enter sends it", wait_for("20 Hz", lambda: abs(web.json.loads(http(
        "GET", address + "/api/state")[1])["settings"]["sampleRateHz"] - 20) < 0.05))
    check("and the action is marked on the chart with its note", wait_for("the note", lambda: browser.script(
        "return kvDashboard.notes.some(n => n.text === 'sample rate 20 Hz') && chartSvg().includes('sample rate 20 Hz')")))

    # A wake programs the DACs to 0.001 V: the page says so when it undid a value.
    browser.script("document.getElementById('dac-volts').value = '2.5';"
                   "document.getElementById('apply-dac').click()")
    check("a DAC set to 2.5 V", wait_for("2.5 V", lambda: "DAC 1: 2.500 V" in browser.text("#dac-values")))
    browser.script("document.getElementById('sleep').click()")
    wait_for("asleep", lambda: browser.text("#asleep") == "asleep")
    browser.script("document.getElementById('wake').click()")
    told = wait_for("the DAC note", lambda: browser.script(
        "const n = document.getElementById('dac-note'); return n.hidden ? null : n.textContent"), 30)
    check("the wake that reset the DACs to 0.001 V is told", told and "The wake reset the DACs to 0.001 V" in told
          and "DAC 1: 2.500 V" in told, told)
    http("POST", address + "/api/settings", {"sampleRateHz": 10})


def test_widths(browser, address):
    browser.open(address + "/")
    wait_for("signed on", lambda: browser.text("#connection") == "signed on")
    for width in (360, 1800):
        browser.command("POST", "/window/rect", {"width": width, "height": 900})
        time.sleep(1.5)
        inner, scroll, canvas, box, dpr = browser.script(
            "const c = document.getElementById('chart');"
            "return [innerWidth, document.scrollingElement.scrollWidth, c.width,"
            " c.getBoundingClientRect().width, devicePixelRatio]")
        check("at %d px the page does not scroll sideways (%d <= %d)" % (width, scroll, inner), scroll <= inner)
        check("at %d px the chart fills the width it has, at the screen's pixels" % width,
              box >= 0.8 * inner - 40 and abs(canvas - round(box * dpr)) <= 1, (inner, box, canvas, dpr))
        if width == 360:
            spectrum_box = browser.script("return document.getElementById('spectrum').getBoundingClientRect().right")
            check("the noise views fit the phone's width", spectrum_box <= inner, spectrum_box)
            time.sleep(1)
            shoot(browser, "#live", "serve-phone.png")
    browser.command("POST", "/window/rect", {"width": 1280, "height": 2300})


def test_stale_and_gaps(browser, address, simulator, serve):
    browser.open(address + "/")
    wait_for("signed on", lambda: browser.text("#connection") == "signed on")
    browser.choose("#window", "60")
    wait_for("readings", lambda: browser.script("return data.received") > 20)
    check("live readings are not stale", not browser.script("return document.body.classList.contains('stale')"))
    simulator.send_signal(signal.SIGSTOP)
    stopped = time.time()
    stale = wait_for("the stale state", lambda: browser.script(
        "return document.body.classList.contains('stale') && !document.getElementById('stale-note').hidden"
        " ? [document.getElementById('stale-note').textContent, data.latest.t,"
        " getComputedStyle(document.getElementById('value')).opacity] : null"), 30)
    check("a lost module greys the readings", stale and float(stale[2]) < 0.6, stale)
    if stale:
        at = time.strftime("%H:%M:%S", time.localtime(stale[1]))
        check('and says "last reading at %s"' % at, stale[0].startswith("last reading at " + at), stale[0])
    time.sleep(3)
    simulator.send_signal(signal.SIGCONT)
    resumed = time.time()
    check("readings again once the module answers", wait_for("live again", lambda: browser.text("#connection")
          == "signed on" and not browser.script("return document.body.classList.contains('stale')"), 90))
    # The chart as drawn, once it shows readings from after the gap.
    segments = wait_for("the chart to draw readings after the gap", lambda: browser.script(
        "const s = kvDashboard.segmentTimes; return s.length && s[s.length - 1][1] > arguments[0] ? s : null",
        resumed + 2), 30) or []
    across = [(a, b) for a, b in zip(segments, segments[1:]) if a[1] <= stopped + 0.5 and b[0] >= resumed - 5]
    check("the chart leaves the missing time as a gap", len(across) >= 1,
          "segments %s, stopped %.1f, resumed %.1f" % (segments, stopped, resumed))

    web.stop(serve)
    gone = wait_for("the program's absence", lambda: browser.script(
        "return document.body.classList.contains('stale') ? document.getElementById('stale-note').textContent : null"), 30)
    check("an unreachable program greys the readings too, with the last reading's time",
          gone and re.match(r"^last reading at \d\d:\d\d:\d\d \(the program does not answer\)$", gone), gone)


def test_aliasing(browser, work):
    simulator, device = start_simulator("--sine", "50:0.01", "--noise", "1")
    port = web.free_port()
    serve, _ = web.start_serve(["--com1", device], work, port)
    address = "http://127.0.0.1:%d" % port
    try:
        signed_on(address)
        http("POST", address + "/api/settings", {"channel": 0, "sampleRateHz": 199})
        browser.open(address + "/")
        warning = wait_for("the aliasing warning", lambda: browser.script(
            "const w = document.getElementById('alias-warning');"
            "return !w.hidden && kvDashboard.noise && kvDashboard.noise.aliased ? w.textContent : null"), 40)
        check("a line that cannot deliver the set rate is told, plainly", warning and "9600 baud" in warning
              and re.search(r"the 199\.\d Hz set", warning) and "folds back" in warning, warning)
        time.sleep(3)
        shoot(browser, "#noise", "serve-aliasing.png")
    finally:
        web.stop(serve)
        end_simulator(simulator)


def main():
    chromium, chromedriver = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not chromedriver:
        print("skipped: chromium and chromedriver are needed (scripts/install-deps test)")
        return 77
    for built in (web.PROGRAM, web.SIMULATOR):
        if not os.access(built, os.X_OK):
            print("FAIL: %s is not built" % built)
            return 1
    os.makedirs(SHOTS, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kv-noise-page-") as work:
        browser = web.Browser(chromium, chromedriver, work)
        simulator, device = start_simulator("--sine", "2:0.01", "--noise", "2")
        port = web.free_port()
        serve, _ = web.start_serve(["--com1", device], work, port)
        address = "http://127.0.0.1:%d" % port
        try:
            signed_on(address)
            test_units_and_log_axes(browser, address)
            test_widths(browser, address)
            test_input_kept_while_edited(browser, address)
            test_stale_and_gaps(browser, address, simulator, serve)
            test_aliasing(browser, work)
        finally:
            web.stop(serve)
            end_simulator(simulator)
            browser.close()
    print("%d passed, %d failed" % (web.e2e_checks.passed, web.e2e_checks.failed))
    return 0 if web.e2e_checks.failed == 0 and web.e2e_checks.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
