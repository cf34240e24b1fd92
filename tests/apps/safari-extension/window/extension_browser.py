#!/usr/bin/env python3
"""Loads the page-capture extension into headless Chromium and clicks its
toolbar button on a page, as a user would.

    extension_browser.py <extension folder> <chromium profile> <page URL> <record file>

The profile's NativeMessagingHosts folder holds the host manifest that
scripts/install-extension.sh registered; the extension must load under the
id that manifest allows. The button is pressed through the DevTools
protocol's Extensions.triggerAction on the page's tab. Prints "PASS" once
the record file (the stand-in capture page's) shows a call; any failed
check raises and exits with status 1. Every wait is bounded.
"""
import json
import os
import sys
import time
import urllib.request

import trio
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from trio_websocket import open_websocket_url

WAIT = 60
HOST = "org.vornaws.orvane_extension"


def allowed_extension_id(profile):
    with open(os.path.join(profile, "NativeMessagingHosts", HOST + ".json")) as manifest:
        origin = json.load(manifest)["allowed_origins"][0]
    assert origin.startswith("chrome-extension://") and origin.endswith("/"), origin
    return origin[len("chrome-extension://"):-1]


def browser(extension, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--user-data-dir=" + profile, "--load-extension=" + extension,
                 "--disable-extensions-except=" + extension, "--enable-unsafe-extension-debugging",
                 "--disable-features=DisableLoadExtensionCommandLineSwitch"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT)
    return driver


# The browser's own DevTools endpoint: the Extensions domain is not
# offered to a page's session, which is all WebDriver passes commands to.
def press_toolbar_button(driver, extension_id):
    address = driver.capabilities["goog:chromeOptions"]["debuggerAddress"]
    with urllib.request.urlopen("http://%s/json/version" % address, timeout=WAIT) as version:
        endpoint = json.load(version)["webSocketDebuggerUrl"]

    async def press():
        async with open_websocket_url(endpoint) as socket:
            async def call(number, method, params):
                await socket.send_message(json.dumps({"id": number, "method": method, "params": params}))
                while True:
                    answer = json.loads(await socket.get_message())
                    if answer.get("id") == number:
                        assert "error" not in answer, answer
                        return answer["result"]

            tabs = await call(1, "Target.getTargets", {"filter": [{"type": "tab"}]})
            assert len(tabs["targetInfos"]) == 1, tabs
            await call(2, "Extensions.triggerAction", {"id": extension_id, "targetId": tabs["targetInfos"][0]["targetId"]})

    async def bounded():
        with trio.fail_after(WAIT):
            await press()

    trio.run(bounded)


def main():
    extension, profile, page, record = sys.argv[1:5]
    extension_id = allowed_extension_id(profile)
    driver = browser(extension, profile)
    try:
        # The extension loaded under the id the host's manifest allows.
        driver.get("chrome-extension://%s/manifest.json" % extension_id)
        assert "Orvane Extension" in driver.page_source, driver.page_source[:500]
        driver.get(page)
        press_toolbar_button(driver, extension_id)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and not (os.path.exists(record) and "[" in open(record).read()):
            time.sleep(0.1)
        assert os.path.exists(record) and "[" in open(record).read(), "no call reached the capture page"
    finally:
        driver.quit()
    print("PASS")


main()
