"""What the browser tests share: Debian's chromium driven by chromedriver
(paths given, so nothing is downloaded), headless with a fresh profile, and
small verbs over the page."""

import contextlib
import json
import re
import time
from pathlib import Path

import pytest

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
REPO = Path(__file__).resolve().parents[3]
SCREENS = REPO / "build" / "dashboard-screens"
WAIT = 20  # seconds any one thing may take to appear

XSS = ["<script>window.__xss=3</script>", "it's", 'say "hi"', '"><img src=x onerror="window.__xss=4">',
       "x');window.__xss=1;//", "<svg onload=window.__xss=5>"]


def browser_available():
    return Path(CHROMIUM).exists() and Path(CHROMEDRIVER).exists()


def start_chromium(profile, downloads=None):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--lang=en-US",
                     "--window-size=1400,1000"]:
        options.add_argument(argument)
    if downloads:
        options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                                  "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service(executable_path=CHROMEDRIVER))
    if downloads:
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


def wait_until(condition, timeout=WAIT, message="condition"):
    """Polls `condition` until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {message}")
        time.sleep(0.05)


def requests_sent(driver):
    """(time in seconds, method, path) of every request sent since the last
    call, from the performance log."""
    out = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] != "Network.requestWillBeSent":
            continue
        request = message["params"]["request"]
        path = re.sub(r"^https?://[^/]+", "", request["url"])
        out.append((message["params"]["timestamp"], request["method"], path))
    return out


def csp_violations(driver):
    return [entry for entry in driver.get_log("browser") if "Content Security Policy" in entry.get("message", "")]


def content_text(driver):
    return driver.find_element("id", "content").text


def show(driver, page):
    driver.find_element("css selector", f'#nav-tabs a[data-page="{page}"]').click()


def screenshot(driver, name):
    SCREENS.mkdir(parents=True, exist_ok=True)
    driver.save_screenshot(str(SCREENS / f"{name}.png"))


def click(driver, element):
    """Clicks an element after scrolling it to the middle of the window, out
    from under the sticky navigation bar."""
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
    element.click()


def request_bodies(driver):
    """(method, path, body) of every request sent since the last read of the
    performance log, in the order the page sent them."""
    out = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] != "Network.requestWillBeSent":
            continue
        request = message["params"]["request"]
        out.append((request["method"], re.sub(r"^https?://[^/]+", "", request["url"]), request.get("postData")))
    return out


@contextlib.contextmanager
def window_of(driver, width, height):
    """Lays the page out as in a window whose page area is exactly `width` x
    `height` CSS pixels, whatever size the browser's own window has, and
    back to that window afterwards."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    try:
        yield
    finally:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def grid_columns(driver, selector):
    """How many columns the grid at `selector` lays out now."""
    return driver.execute_script(
        "return getComputedStyle(document.querySelector(arguments[0])).gridTemplateColumns.split(' ').length",
        selector)
