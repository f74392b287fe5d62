"""What the Python end-to-end scripts share, as lib.sh is for the shell ones:
the verdicts and their counts, a port to listen on, HTTP with JSON bodies
and polling. A script imports it from its own folder and reports
e2e_checks.passed and e2e_checks.failed at the end.
"""
import json
import socket
import time
import urllib.error
import urllib.request

passed = 0
failed = 0


def check(name, ok, detail="", show_detail=False):
    """One verdict; the detail says why it failed (and, with show_detail, what
    was measured when it passed)."""
    global passed, failed
    if ok:
        passed += 1
        print("ok: " + name + (" (%s)" % detail if show_detail and detail else ""))
    else:
        failed += 1
        print("FAIL: " + name + (": " + str(detail) if detail else ""))


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, headers=None):
    """(status, text) of one request; BODY is sent as JSON."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def wait_for(what, condition, seconds=30.0):
    """condition() until it is true (or returns a true value), polling; what
    it last gave is printed when the time runs out."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
            if last:
                return last
        except Exception as error:  # the program or the page may not be there yet
            last = error
        time.sleep(0.1)
    print("  (timed out waiting for %s; last: %r)" % (what, last))
    return None
