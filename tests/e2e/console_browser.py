#!/usr/bin/env python3
"""Drives the console in headless Chromium through WebDriver.

    console_browser.py <scenario> <console base URL> <folder>

    console_browser.py <scenario> <console base URL> <folder> [<port> ...]

Scenarios: first_run (language, credentials, authenticated home page);
settings (a bad value shows the error frame, a good one is saved, Restart
brings the server back showing it); lists (rows added, edited, moved and
deleted, a free entry in a selection field, a value the restarted server
acts on); panes (a choice that shows one pane of fields and hides the
other, in a log format's new field); hosts (a host added with a document
root picked in the folder browser, a user, a group and a protected path,
the host started and checked with curl, a user renamed with its references,
the host deleted); certificates (a key and a self-signed certificate given
to a host, checked with openssl s_client after a restart, the statistics
after known requests, the error list's link to a bad setting); acme (an
order whose DNS challenge is performed and tested from the ACME-Bot view,
then the restart that serves its certificate); layout (icon panels in rows
of pictures of their own, a home page without scrolling at 1366x768, a
rule for every class and no missing resource); mistakes (a reverse-proxy
rule with an extra header and a custom error page added and saved in one
go, a certificate in use that cannot be deleted and whose host shows its
HTTPS failed, the console's port refused for a host). The ports a scenario needs
follow the folder. Prints "PASS" at the end; any failed check raises and
exits with status 1. Every wait is bounded.
"""
import base64
import json
import os
import re
import subprocess
import sys
import time
import urllib.request
import xml.etree.ElementTree as tree

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ready
from selenium.webdriver.support.ui import Select, WebDriverWait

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


def left_behind(page):
    """True once the old page's root is gone. Chromium answers a probe that
    races the new document with an inspector error instead of a stale
    element; both mean the page was left."""
    def gone(driver):
        try:
            page.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as error:
            if "does not belong to the document" in str(error) or "No node with given id" in str(error):
                return True
            raise
    return gone


def submit(driver, element, what):
    """Clicks a button (or image button) and waits for the page that answers."""
    page = driver.find_element(By.TAG_NAME, "html")
    element.click()
    wait_for(driver, left_behind(page), what)
    wait_for(driver, ready.presence_of_element_located((By.TAG_NAME, "body")), what)


def press(driver, name, what):
    submit(driver, wait_for(driver, ready.presence_of_element_located(named(name)), "the button " + name), what)


def open_page(driver, base, path, what):
    driver.get(base + path)
    wait_for(driver, ready.presence_of_element_located((By.ID, "main")), what)
    no_placeholders(driver)


def field(driver, name):
    return wait_for(driver, ready.presence_of_element_located(named(name)), "the field " + name)


def type_into(driver, name, text):
    element = field(driver, name)
    element.clear()
    element.send_keys(text)


def choose(driver, name, key):
    Select(field(driver, name)).select_by_value(key)


def confirm(driver, what):
    submit(driver, ok_button(driver), what)
    errors = driver.find_elements(By.CLASS_NAME, "wform_error")
    assert not errors, "%s refused: %s" % (what, errors[0].text)


def restart(driver, base):
    """Restarts the server from the server page and waits for the new process."""
    open_page(driver, base, "/server", "the server page")
    press(driver, "/server/restart", "the restart page")
    assert "Please wait a moment..." in driver.page_source
    WebDriverWait(driver, 120).until(lambda d: d.find_elements(By.TAG_NAME, "h2"))


def configuration(folder):
    return tree.parse(os.path.join(folder, "vorna.conf")).getroot()


def texts(root, path):
    """The values at the path; the file's writer puts each value on a line of its own."""
    return [(element.text or "").strip() for element in root.findall(path)]


def value(root, path):
    found = texts(root, path)
    return found[0] if found else None


def http_status(url, *options):
    """The status curl gets, "000" when nothing answers."""
    done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"] +
                          list(options) + [url], capture_output=True, text=True, timeout=30)
    return done.stdout.strip()


def eventually(check, what, seconds=WAIT):
    deadline = time.time() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.25)


def first_run(base, folder, *ports):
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


def settings(base, folder, *ports):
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


def header_rows(driver, base):
    open_page(driver, base, "/server/parameters/rpaf/edit", "the proxy page")
    rows = driver.find_elements(By.CSS_SELECTOR, "tr.wlist_item_odd td.wlist_item_content, "
                                                 "tr.wlist_item_even td.wlist_item_content")
    return [row.text for row in rows if row.text.strip()]


def lists(base, folder, *ports):
    driver = browser(folder)
    try:
        authenticate(driver, "admin", "secret")
        headers = "/server/parameters/rpaf/edit/forwardedforheaders"
        # Add: one row chosen among the options, one typed as a free entry.
        open_page(driver, base, "/server/parameters/rpaf/edit", "the proxy page")
        press(driver, headers + "/forwardedforheaders$2ebadd", "the new header page")
        assert path_of(driver) == headers + "/header@0/edit", path_of(driver)
        choose(driver, headers + "/header@0/edit/headername", "X-Real-IP")
        confirm(driver, "the first header")
        assert path_of(driver) == "/server/parameters/rpaf/edit", path_of(driver)
        press(driver, headers + "/forwardedforheaders$2ebadd", "the second header page")
        other = headers + "/header@1/edit/headername/$24other"
        assert not field(driver, other).is_displayed(), "the free entry is hidden while a choice is made"
        choose(driver, headers + "/header@1/edit/headername", "")
        assert field(driver, other).is_displayed(), "choosing the free entry shows its field"
        type_into(driver, other, "X-Client-Address")
        confirm(driver, "the typed header")
        assert texts(configuration(folder), "./server/rpaf/forwardedforheaders/header") == [
            "X-Real-IP", "X-Client-Address"], texts(configuration(folder), "./server/rpaf/forwardedforheaders/header")
        # Move: the first row down.
        open_page(driver, base, "/server/parameters/rpaf/edit", "the proxy page")
        press(driver, headers + "/header@0/header@0$2ebdown", "the page after the move")
        assert header_rows(driver, base) == ["X-Client-Address", "X-Real-IP"], header_rows(driver, base)
        # Edit: the second row becomes another choice; the typed one shows in the free entry.
        press(driver, headers + "/header@0/header@0$2ebedit", "the first row's page")
        assert field(driver, headers + "/header@0/edit/headername/$24other").get_attribute("value") == \
            "X-Client-Address"
        open_page(driver, base, headers + "/header@1/edit", "the second row's page")
        choose(driver, headers + "/header@1/edit/headername", "X-Forwarded-For")
        confirm(driver, "the edited row")
        # Delete: the first row, after the question.
        press(driver, headers + "/header@0/header@0$2ebdel", "the delete question")
        assert "X-Client-Address" in driver.find_element(By.CLASS_NAME, "wquestion").text
        confirm(driver, "the deletion")
        assert texts(configuration(folder), "./server/rpaf/forwardedforheaders/header") == ["X-Forwarded-For"]
        assert header_rows(driver, base) == ["X-Forwarded-For"], header_rows(driver, base)

        # A value the server acts on after its restart: a short request line limit, typed as a free entry.
        open_page(driver, base, "/server/parameters/advanced/edit", "the advanced parameters")
        limit = "/server/parameters/advanced/edit/maxrequestlinelength"
        choose(driver, limit, "")
        type_into(driver, limit + "/$24other", "200")
        confirm(driver, "the request line limit")
        assert value(configuration(folder), "./server/parameters/maxrequestlinelength") == "200"
        long_path = base + "/" + "x" * 300
        assert http_status(long_path) != "414", "the old limit holds until the restart"
        restart(driver, base)
        eventually(lambda: http_status(long_path) == "414", "the new limit")
    finally:
        driver.quit()


def panes(base, folder, *ports):
    driver = browser(folder)
    try:
        authenticate(driver, "admin", "secret")
        # A choice that switches panes: a log format's field taken from a request header.
        open_page(driver, base, "/server/log", "the logging page")
        press(driver, "/server/log/formats/formats$2ebadd", "the new format page")
        type_into(driver, "/server/log/formats/format@0/edit/name", "mine")
        confirm(driver, "the new format")
        assert len(configuration(folder).findall("./server/log/formats/format/fields/field")) == 9
        open_page(driver, base, "/server/log/formats/format@0/edit", "the format page")
        press(driver, "/server/log/formats/format@0/edit/fields/fields$2ebadd", "the new field page")
        page = "/server/log/formats/format@0/edit/fields/field@9/edit"
        general = field(driver, page + "/source/x-generalPane/attr")
        header = field(driver, page + "/source/csPane/attr")
        assert general.is_displayed() and not header.is_displayed(), "the first pane shows alone"
        choose(driver, page + "/source", "cs")
        assert header.is_displayed() and not general.is_displayed(), "the choice shows the other pane"
        choose(driver, page + "/source/csPane/attr", "Referer")
        confirm(driver, "the new field")
        last = configuration(folder).findall("./server/log/formats/format/fields/field")[-1]
        assert (value(last, "source"), value(last, "attr")) == ("cs", "Referer"), tree.tostring(last)
    finally:
        driver.quit()


def browse_to(driver, base, page, name, folder):
    """Picks the folder with the path field's browser, starting from its Browse button."""
    press(driver, page + "/" + name + "/" + name + "$2eb$5fbrowse", "the folder browser")
    parent = os.path.realpath(os.path.dirname(folder))
    for _ in range(64):
        here = os.path.realpath(driver.find_element(By.CLASS_NAME, "wpath_current_path_content").text or "/")
        if here == parent:
            break
        if parent.startswith(here.rstrip("/") + "/"):
            step = parent[len(here.rstrip("/")) + 1:].split("/")[0]
            links = driver.find_elements(By.XPATH, "//div[@class='wpath_item']//a[starts-with(@href, 'browse_')]"
                                         "[normalize-space(.)='%s']" % step)
        else:
            links = driver.find_elements(By.XPATH, "//div[@class='wpath_item'][img[contains(@src, 'pfolder')]]"
                                         "//a[starts-with(@href, 'browse_')]")
        assert links, "no way towards %s from %s" % (parent, here)
        submit(driver, links[0], "the next folder")
    pick = driver.find_element(By.XPATH, "//div[@class='wpath_item'][.//a[normalize-space(.)='%s']]"
                               "//a[starts-with(@href, 'set_')]" % os.path.basename(folder))
    submit(driver, pick, "the form with the folder set")
    assert path_of(driver) == page, path_of(driver)


def hosts(base, folder, host_port):
    driver = browser(folder)
    host = "/hosts/host@0/edit"
    site = os.path.join(folder, "site")
    try:
        authenticate(driver, "admin", "secret")
        open_page(driver, base, "/", "the home page")
        press(driver, "/hosts/hosts$2ebadd", "the new host page")
        assert path_of(driver) == host, path_of(driver)
        choose(driver, host + "/$24ishttps", "0")
        choose(driver, host + "/$24ishttps/0Pane/port", "")
        type_into(driver, host + "/$24ishttps/0Pane/port/$24other", host_port)
        browse_to(driver, base, host, "path", site)
        assert os.path.realpath(field(driver, host + "/path").get_attribute("value")) == os.path.realpath(site)
        confirm(driver, "the new host")
        conf = configuration(folder)
        assert value(conf, "./server/host/port") == host_port, tree.tostring(conf)
        assert texts(conf, "./server/host/indexes/index") == ["index.html", "index.htm"], "the new host's defaults"

        # A user, a group holding it, and a path that both may reach.
        open_page(driver, base, host + "/ug", "the users and groups page")
        press(driver, host + "/ug/users/users$2ebadd", "the new user page")
        type_into(driver, host + "/ug/users/user@0/edit/name", "ann")
        type_into(driver, host + "/ug/users/user@0/edit/password/$24pass1", "pw1")
        type_into(driver, host + "/ug/users/user@0/edit/password/$24pass2", "pw1")
        confirm(driver, "the new user")
        press(driver, host + "/ug/groups/groups$2ebadd", "the new group page")
        type_into(driver, host + "/ug/groups/group@0/edit/name", "staff")
        field(driver, host + "/ug/groups/group@0/edit/members_user_ann").click()
        confirm(driver, "the new group")
        open_page(driver, base, host + "/ac", "the access control page")
        press(driver, host + "/ac/rules/rules$2ebadd", "the new protected path page")
        rule = host + "/ac/rules/rule@0/edit"
        type_into(driver, rule + "/path", "/private")
        type_into(driver, rule + "/realm", "Private")
        field(driver, rule + "/allow_user_ann").click()
        field(driver, rule + "/allow_group_staff").click()
        confirm(driver, "the protected path")

        # Started, the host asks for the credentials on the protected path only.
        open_page(driver, base, "/", "the home page")
        press(driver, "/hosts/host@0/start", "the restart page")
        WebDriverWait(driver, 120).until(lambda d: d.find_elements(By.TAG_NAME, "h2"))
        private = "http://127.0.0.1:%s/private/" % host_port
        eventually(lambda: http_status(private) == "401", "401 without credentials")
        assert http_status(private, "-u", "ann:pw1") == "200"
        assert http_status(private, "-u", "ann:wrong") == "401"
        assert http_status("http://127.0.0.1:%s/" % host_port) == "200"

        # Renamed, the user is renamed in its group and in the rule.
        open_page(driver, base, host + "/ug/users/user@0/edit", "the user's page")
        type_into(driver, host + "/ug/users/user@0/edit/name", "anna")
        type_into(driver, host + "/ug/users/user@0/edit/password/$24pass1", "pw1")
        type_into(driver, host + "/ug/users/user@0/edit/password/$24pass2", "pw1")
        confirm(driver, "the renamed user")
        conf = configuration(folder)
        assert texts(conf, "./server/host/groups/group/members/user") == ["anna"], tree.tostring(conf)
        assert texts(conf, "./server/host/ac/rules/rule/allow/user") == ["anna"], tree.tostring(conf)
        assert texts(conf, "./server/host/ac/rules/rule/allow/group") == ["staff"], tree.tostring(conf)

        # Deleted after the question, the host leaves the configuration.
        open_page(driver, base, "/hosts/host@0/del", "the host's delete page")
        confirm(driver, "the deletion of the host")
        assert configuration(folder).find("./server/host") is None, tree.tostring(configuration(folder))
    finally:
        driver.quit()


def certificates(base, folder, host_port, secure_port):
    driver = browser(folder)
    host = "/hosts/host@0/edit"
    try:
        authenticate(driver, "admin", "secret")
        # The error list links the second host's bad IP rule to the page that edits it.
        open_page(driver, base, "/server/errors", "the server's errors")
        link = driver.find_element(By.CSS_SELECTOR, ".werrordump a[href^='/hosts/host@1/edit/ipcontrol']")
        submit(driver, link, "the page of the bad setting")
        assert path_of(driver).startswith("/hosts/host@1/edit/ipcontrol"), path_of(driver)

        # A generated key, and a self-signed certificate made with it.
        open_page(driver, base, "/certificates", "the certificates page")
        press(driver, "/certificates/pkeys/pkeys$2ebadd", "the new key page")
        type_into(driver, "/certificates/pkeys/pkey@0/edit/name", "site-key")
        choose(driver, "/certificates/pkeys/pkey@0/edit/$24action", "0")
        choose(driver, "/certificates/pkeys/pkey@0/edit/$24action/0Pane/$24type", "rsa2048")
        confirm(driver, "the new key")
        assert "RSA 2048" in driver.page_source, "the key's row tells its kind"
        press(driver, "/certificates/certs/certs$2ebadd", "the new certificate page")
        cert = "/certificates/certs/cert@0/edit"
        type_into(driver, cert + "/name", "site-cert")
        choose(driver, cert + "/pkey", "site-key")
        choose(driver, cert + "/$24type", "1")
        type_into(driver, cert + "/$24type/1Pane/$24commonname", "localhost")
        confirm(driver, "the new certificate")
        conf = configuration(folder)
        assert value(conf, "./certificates/certs/cert/pkey") == "site-key", tree.tostring(conf)

        # Given to the host, served over TLS after the restart.
        open_page(driver, base, host + "/general", "the host's general page")
        choose(driver, host + "/general/$24ishttps", "2")
        pane = host + "/general/$24ishttps/2Pane"
        choose(driver, pane + "/secureport", "")
        type_into(driver, pane + "/secureport/$24other", secure_port)
        choose(driver, pane + "/certificatetype", "store")
        choose(driver, pane + "/certificatetype/storePane/certificate", "site-cert")
        confirm(driver, "the host's protocol")
        conf = configuration(folder)
        assert value(conf, "./server/host/secureport") == secure_port, tree.tostring(conf)
        assert value(conf, "./server/host/certificate") == "site-cert", tree.tostring(conf)
        restart(driver, base)
        def served_subject():
            done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:" + secure_port,
                                   "-servername", "localhost"], input="", capture_output=True, text=True, timeout=30)
            return "CN = localhost" in done.stdout and done.stdout
        output = eventually(served_subject, "the certificate over TLS")
        assert re.search(r"subject=.*CN\s*=\s*localhost", output), output

        # Statistics count the requests made since the restart.
        for _ in range(5):
            assert http_status("http://127.0.0.1:%s/index.html" % host_port) == "200"
        open_page(driver, base, host + "/stats", "the host's statistics")
        values = [element.text for element in driver.find_elements(By.CLASS_NAME, "wvalue")]
        assert values[2] == "5", values
        press(driver, host + "/stats/breset", "the reset question")
        confirm(driver, "the reset")
        open_page(driver, base, host + "/stats", "the host's statistics after the reset")
        values = [element.text for element in driver.find_elements(By.CLASS_NAME, "wvalue")]
        assert values[2] == "0", values
    finally:
        driver.quit()


def acme(base, folder, challenge_management):
    driver = browser(folder)
    view = "/certificates/acmebot/edit"
    try:
        authenticate(driver, "admin", "secret")
        # The order waits for its DNS challenge: the view shows the record to publish.
        def record():
            open_page(driver, base, view, "the ACME-Bot view")
            found = re.search(r'_acme-challenge\.a\.test\. 300 IN TXT "([^"]+)"',
                              driver.find_element(By.CLASS_NAME, "wliveview").text)
            return found and found.group(1)
        value = eventually(record, "the DNS challenge in the view", 90)
        request = urllib.request.Request("http://127.0.0.1:%s/set-txt" % challenge_management,
                                         data=json.dumps({"host": "_acme-challenge.a.test.", "value": value}).encode())
        urllib.request.urlopen(request, timeout=10).read()
        press(driver, view + "/liveview/test1$2e0", "the view after the test")
        # Once the certificate is in, the order's button restarts the server.
        def ready_button():
            open_page(driver, base, view, "the ACME-Bot view")
            buttons = driver.find_elements(*named(view + "/liveview/test1$2e0"))
            return buttons and buttons[0].get_attribute("value") == "Restart" and buttons[0]
        submit(driver, eventually(ready_button, "the certificate", 120), "the restart page")
        assert "Please wait a moment..." in driver.page_source
        WebDriverWait(driver, 120).until(lambda d: d.find_elements(By.TAG_NAME, "h2"))
    finally:
        driver.quit()


PANEL_LAYOUT = """
return Array.from(document.querySelectorAll('.wicon_panel')).map(panel => {
  const icons = Array.from(panel.querySelectorAll('.wicon'));
  return icons.map(icon => {
    const picture = icon.querySelector('img');
    const canvas = document.createElement('canvas');
    canvas.width = picture.naturalWidth || 1; canvas.height = picture.naturalHeight || 1;
    canvas.getContext('2d').drawImage(picture, 0, 0);
    return {top: Math.round(icon.getBoundingClientRect().top), width: picture.naturalWidth,
            pixels: canvas.toDataURL(), caption: icon.innerText.trim()};
  });
});
"""

UNSTYLED_CLASSES = r"""
const selectors = Array.from(document.styleSheets).flatMap(sheet => Array.from(sheet.cssRules))
  .map(rule => rule.selectorText || '').join(' ');
const names = new Set(Array.from(document.querySelectorAll('[class]')).flatMap(e => Array.from(e.classList)));
return Array.from(names).filter(name => !new RegExp('\\.' + name + '(?![A-Za-z0-9_-])').test(selectors));
"""

RESOURCES = """
return Array.from(document.querySelectorAll('img[src], link[href], script[src]'))
  .map(e => e.src || e.href).filter(url => url.startsWith(location.origin));
"""


def layout(base, folder, *ports):
    """At 1366x768: the icons of each panel share rows and each shows its
    own picture, the home page needs no scrolling, every class the pages
    write has a rule and every resource they name answers."""
    driver = browser(folder)
    try:
        authenticate(driver, "admin", "secret")
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1366, "height": 768, "deviceScaleFactor": 1, "mobile": False})
        for page, count in (("/", 7), ("/server", 5), ("/console", 4), ("/hosts/host@0/edit", 18)):
            open_page(driver, base, page, page)
            panels = driver.execute_script(PANEL_LAYOUT)
            assert len(panels) == 1 and len(panels[0]) == count, (page, panels)
            icons = panels[0]
            assert all(icon["width"] == 48 for icon in icons), (page, [(i["caption"], i["width"]) for i in icons])
            rows = sorted({icon["top"] for icon in icons})
            assert len(rows) <= (count + 6) // 7, (page, "icons in %d rows" % len(rows))
            pictures = {icon["pixels"] for icon in icons}
            assert len(pictures) == count, (page, "pictures that look alike")
            unstyled = driver.execute_script(UNSTYLED_CLASSES)
            assert not unstyled, (page, "classes without a rule", unstyled)
            for url in driver.execute_script(RESOURCES):
                assert http_status(url) == "200", (page, url)
            if page == "/":
                height = driver.execute_script("return document.documentElement.scrollHeight")
                assert height <= 768, ("the home page is %d px tall" % height)
    finally:
        driver.quit()


def refused(driver, what):
    """Presses OK and answers the error the page shows instead of saving."""
    submit(driver, ok_button(driver), what)
    errors = driver.find_elements(By.CLASS_NAME, "wform_error")
    assert errors, "%s was saved: %s" % (what, driver.page_source[:2000])
    return errors[0].text


def mistakes(base, folder, host_port, secure_port):
    driver = browser(folder)
    host = "/hosts/host@0/edit"
    try:
        authenticate(driver, "admin", "secret")
        # The certificate the host uses: no Delete in its row, and its
        # delete page, opened by hand, refuses. Its file holds no
        # certificate, so the host's HTTPS failed at the start.
        open_page(driver, base, "/certificates", "the certificates page")
        assert not driver.find_elements(*named("/certificates/certs/cert@0/cert@0$2ebdel.x"))
        open_page(driver, base, "/certificates/certs/cert@0/del", "the delete page of a used certificate")
        assert "in use" in driver.find_element(By.CLASS_NAME, "wform_error").text
        assert not driver.find_elements(By.CSS_SELECTOR, "input.wbutton[name$='bok']"), "no OK to press"
        assert value(configuration(folder), "./certificates/certs/cert/name") == "site-cert"
        assert os.path.exists(os.path.join(folder, "kcstore", "site.crt"))
        open_page(driver, base, "/", "the home page")
        failed = [link for link in driver.find_elements(By.LINK_TEXT, "Error")
                  if link.get_attribute("href").endswith("/edit/errors")]
        assert failed, "the host's HTTPS shows Error with a link to the reason: " + "".join(
            row.get_attribute("outerHTML") for row in driver.find_elements(By.CSS_SELECTOR, "tr.wlist_item_odd"))

        # A reverse-proxy rule whose extra header is added from the rule's
        # own page before the rule was saved; then the page of the rules.
        open_page(driver, base, host + "/revproxy", "the reverse proxy page")
        rules = host + "/revproxy/rules"
        press(driver, rules + "/rules$2ebadd", "the new rule page")
        rule = rules + "/rule@0/edit"
        type_into(driver, rule + "/localpath", "/app")
        type_into(driver, rule + "/remoteip", "127.0.0.1")
        press(driver, rule + "/advanced", "the rule's advanced page")
        advanced = rule + "/advanced/edit"
        press(driver, advanced + "/extraheaders/extraheaders$2ebadd", "the new header page")
        header = advanced + "/extraheaders/header@0/edit"
        type_into(driver, header + "/name", "X-Extra")
        type_into(driver, header + "/value", "1")
        confirm(driver, "the extra header")
        assert path_of(driver) == advanced, path_of(driver)
        confirm(driver, "the advanced page")
        assert path_of(driver) == rule, path_of(driver)
        assert field(driver, rule + "/localpath").get_attribute("value") == "/app", "what was typed is kept"
        confirm(driver, "the rule")
        confirm(driver, "the reverse proxy page")
        conf = configuration(folder)
        assert value(conf, "./server/host/revproxy/rules/rule/localpath") == "/app", tree.tostring(conf)
        assert value(conf, "./server/host/revproxy/rules/rule/extraheaders/header/name") == "X-Extra", \
            tree.tostring(conf)
        # A custom error page, then the page that lists them.
        open_page(driver, base, host + "/customerrors", "the custom error pages")
        pages = host + "/customerrors/errors"
        press(driver, pages + "/errors$2ebadd", "the new error page")
        type_into(driver, pages + "/error@0/edit/url", "/missing.html")
        confirm(driver, "the error page")
        confirm(driver, "the custom error pages")
        assert value(configuration(folder), "./server/host/customerrors/errors/error/url") == "/missing.html"

        # The console's own port for the host.
        console_port = base.rsplit(":", 1)[1]
        open_page(driver, base, host + "/general", "the host's general page")
        choose(driver, host + "/general/$24ishttps", "0")
        port = host + "/general/$24ishttps/0Pane/port"
        choose(driver, port, "")
        type_into(driver, port + "/$24other", console_port)
        message = refused(driver, "the console's port")
        assert "The console listens on this port" in message, message
        assert value(configuration(folder), "./server/host/port") == host_port
    finally:
        driver.quit()


def main():
    scenario, base, folder = sys.argv[1:4]
    scenarios = {"first_run": first_run, "settings": settings, "lists": lists, "panes": panes, "hosts": hosts,
                 "certificates": certificates, "acme": acme, "layout": layout, "mistakes": mistakes}
    scenarios[scenario](base, folder, *sys.argv[4:])
    print("PASS")


if __name__ == "__main__":
    main()
