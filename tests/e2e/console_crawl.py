#!/usr/bin/env python3
"""Fetches every page of the console's UI description.

    console_crawl.py <ui.xml> <console base URL> <login> <password>

A page is an "obj" of a form class (its URL is the path of names from the
root) or the sub-page "edit" of a sub-page button. Each must answer 200
with no untranslated "@id" left in it. Prints one line per failure and
"PASS <count>" when there is none.
"""
import base64
import re
import sys
import urllib.request
import xml.etree.ElementTree as tree

PAGE_CLASSES = {"wform", "wautoform", "wlangform", "wstatsform", "wresetstatsform", "wlistitemautoform"}
PLACEHOLDER = re.compile(r"@[A-Za-z_][A-Za-z0-9_]*")


def pages(element, path):
    for obj in element.findall("./children/obj"):
        name = obj.get("name", "")
        here = path + "/" + name if name else path
        if obj.get("class") in PAGE_CLASSES:
            yield here
        if obj.get("class") == "wsingleedit" and obj.find("child") is not None:
            yield here + "/edit"
            yield from pages(obj.find("child"), here + "/edit")
        yield from pages(obj, here)


def main():
    description, base, login, password = sys.argv[1:5]
    root = tree.parse(description).getroot()
    token = base64.b64encode((login + ":" + password).encode()).decode()
    urls = ["/"] + list(pages(root, ""))
    failures = 0
    for path in urls:
        request = urllib.request.Request(base + path, headers={"Authorization": "Basic " + token})
        try:
            with urllib.request.urlopen(request, timeout=20) as answer:
                status, body = answer.status, answer.read().decode("utf-8")
        except urllib.error.HTTPError as error:
            status, body = error.code, ""
        left = PLACEHOLDER.findall(body)
        if status != 200 or left:
            failures += 1
            print("FAIL", path, status, left[:5])
    if not failures:
        print("PASS", len(urls))


if __name__ == "__main__":
    main()
