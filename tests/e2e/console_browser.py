#!/usr/bin/env python3
"""Drives the console in headless Chromium through WebDriver.

    console_browser.py <scenario> <console base URL> <folder>

Scenarios: first_run (language, credentials, authenticated home page) and
settings (a bad value shows the error frame, a good one is saved, Restart
brings the server back showing it). Prints "PASS" at the end; any failed
check raises and exits with status 1. Every wait is bounded.
"""
import base64
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ready
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 60


def browser(folder):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--user-data-dir=" + folder + "/chromium"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT)
    return driver


def authenticate(driver, login, password):
    token = base64.b64encode((login + ":" + password).encode()).decode()
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})


def wait_for(driver, condition, what):
    try:
        return WebDriverWait(driver, WAIT).until(condition)
    except Exception as error:
        raise AssertionError("timed out waiting for %s at %s:\n%s" % (what, driver.current_url,
                                                                       driver.page_source[:2000])) from error


def named(name):
    return (By.NAME, name)


def path_of(driver):
    return "/" + driver.current_url.split("/", 3)[3] if driver.current_url.count("/") >= 3 else "/"


def no_placeholders(driver):
    body = driver.find_element(By.TAG_NAME, "body").text
    assert "@" not in body, "untranslated text: " + body


def ok_button(driver):
    return driver.find_element(By.CSS_SELECTOR, "input.wbutton[name$='bok']")


def first_run(base, folder):
    driver = browser(folder)
    try:
        driver.get(base + "/")
        wait_for(driver, lambda d: path_of(d) == "/console/language", "the language page")
        no_placeholders(driver)
        driver.find_element(*named("/console/language/en")).click()
        wait_for(driver, lambda d: path_of(d) == "/console/credentials", "the credentials page")
        no_placeholders(driver)
        driver.find_element(*named("/console/credentials/login")).send_keys("admin")
        driver.find_element(*named("/console/credentials/password/$24pass1")).send_keys("s\u00e9cret")
        driver.find_element(*named("/console/credentials/password/$24pass2")).send_keys("s\u00e9cret")
        ok_button(driver).click()
        wait_for(driver, lambda d: "401" in d.title or d.find_elements(By.TAG_NAME, "h2") or
                 "Unauthorized" in d.page_source or path_of(d) == "/", "the answer to the credentials")
        authenticate(driver, "admin", "s\u00e9cret")
        driver.get(base + "/")
        heading = wait_for(driver, ready.presence_of_element_located((By.TAG_NAME, "h2")), "the home page")
        assert heading.text == "Vorna Web Server Console", heading.text
        no_placeholders(driver)
    finally:
        driver.quit()


def settings(base, folder):
    driver = browser(folder)
    try:
        authenticate(driver, "admin", "secret")
        page = base + "/server/parameters"
        driver.get(page)
        field = wait_for(driver, ready.presence_of_element_located(named("/server/parameters/timeout")),
                         "the server parameters")
        no_placeholders(driver)
        field.clear()
        ok_button(driver).click()
        wait_for(driver, ready.presence_of_element_located((By.CLASS_NAME, "wform_error")), "the error frame")
        assert driver.find_elements(By.CLASS_NAME, "wform_item_content_error"), "the field's frame is marked"
        assert "Empty Parameter" in driver.find_element(By.CLASS_NAME, "wform_error").text
        field = driver.find_element(*named("/server/parameters/timeout"))
        field.clear()
        field.send_keys("42")
        ok_button(driver).click()
        wait_for(driver, lambda d: path_of(d) == "/server", "the page after OK")
        banner = wait_for(driver, ready.presence_of_element_located((By.CLASS_NAME, "wform_info")),
                          "the configuration-changed banner")
        assert "The configuration has changed." in banner.text, banner.text
        driver.find_element(*named("/server/restart")).click()
        wait_for(driver, lambda d: "Please wait a moment..." in d.page_source, "the restart page")
        # The page reloads itself once the new server process is up.
        WebDriverWait(driver, 90).until(lambda d: d.find_elements(By.TAG_NAME, "h2"))
        driver.get(page)
        field = wait_for(driver, ready.presence_of_element_located(named("/server/parameters/timeout")),
                         "the parameters after the restart")
        assert field.get_attribute("value") == "42", field.get_attribute("value")
        assert not driver.find_elements(By.CLASS_NAME, "wform_info"), "a new process starts unchanged"
    finally:
        driver.quit()


def main():
    scenario, base, folder = sys.argv[1:4]
    {"first_run": first_run, "settings": settings}[scenario](base, folder)
    print("PASS")


if __name__ == "__main__":
    main()
