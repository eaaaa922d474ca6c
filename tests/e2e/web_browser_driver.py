#!/usr/bin/python3
"""Drives a headless Chromium for test_web_browser.cpp.

Usage: web_browser_driver.py URL

Opens URL and prints "opened", then answers one line per command read from
standard input:
  in ID TEXT      waits (up to 10 s) until element ID's text contains TEXT
  relay MARK      waits (up to 10 s) until the events table has a relay row
                  whose text contains MARK
  errors          the console's errors so far, page and network
  page-errors     the console's errors so far that are not network failures
  quit            ends Chromium and its driver
A wait answers "seen MS" (milliseconds it took) or "missing MS WHAT-WAS-THERE";
the error commands answer "errors N: MESSAGE | MESSAGE ...".
Exits 77 with "skip: REASON" when Chromium, its driver or Selenium is missing.
"""

import os
import shutil
import signal
import sys
import tempfile
import time

WAIT_S = 10.0


def say(line):
    print(line, flush=True)


def skip(reason):
    say("skip: " + reason)
    sys.exit(77)


def find(names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def children_of(pid):
    """Process ids whose parent is pid (read from /proc)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="ascii", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and fields[1] == str(pid):
            found.append(int(entry))
    return found


def main():
    if len(sys.argv) != 2:
        say("usage: web_browser_driver.py URL")
        return 2
    url = sys.argv[1]
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        skip("the Python module selenium is missing for %s (Debian package python3-selenium; "
             "scripts/deps.sh installs it)" % sys.executable)
    browser = find(["chromium", "chromium-browser"])
    driver_path = find(["chromedriver"])
    if not browser or not driver_path:
        skip("chromium or chromedriver is not installed (Debian packages chromium and chromium-driver; "
             "scripts/deps.sh installs them)")

    profile = tempfile.mkdtemp(prefix="pellix-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--user-data-dir=" + profile, "--window-size=1000,800"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=driver_path)
    driver = None
    pids = []
    console = []

    def stop(*_):
        if driver is not None:
            try:
                driver.quit()
            except Exception:  # the browser is gone already
                pass
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(profile, ignore_errors=True)

    signal.signal(signal.SIGTERM, lambda *_: (stop(), sys.exit(1)))
    try:
        driver = webdriver.Chrome(service=service, options=options)
        pids.append(service.process.pid)
        pids.extend(children_of(service.process.pid))
        driver.get(url)
        say("opened")

        def wait(check):
            start = time.monotonic()
            while True:
                if check():
                    return "seen %d" % ((time.monotonic() - start) * 1000)
                if time.monotonic() - start > WAIT_S:
                    text = driver.execute_script("return document.body.innerText").replace("\n", " / ")
                    return "missing %d %s" % ((time.monotonic() - start) * 1000, text[:1500])
                time.sleep(0.02)

        def collect():
            for entry in driver.get_log("browser"):
                if entry.get("level") == "SEVERE":
                    console.append(entry)

        for line in sys.stdin:
            words = line.strip().split(" ", 2)
            if not words or not words[0]:
                continue
            if words[0] == "in" and len(words) == 3:
                say(wait(lambda: words[2] in driver.execute_script(
                    "const e = document.getElementById(arguments[0]); return e ? e.textContent : ''", words[1])))
            elif words[0] == "relay" and len(words) >= 2:
                mark = line.strip().split(" ", 1)[1]
                say(wait(lambda: driver.execute_script(
                    "return [...document.querySelectorAll('#events tr')].some(r => r.cells.length > 6 && "
                    "r.cells[3].textContent === 'relay' && r.cells[6].textContent.includes(arguments[0]))", mark)))
            elif words[0] in ("errors", "page-errors"):
                collect()
                chosen = [e for e in console if words[0] == "errors" or e.get("source") != "network"]
                say("errors %d: %s" % (len(chosen), " | ".join(str(e.get("message")) for e in chosen)))
            elif words[0] == "quit":
                break
            else:
                say("unknown command: " + line.strip())
    finally:
        stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
