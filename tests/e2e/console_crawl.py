#!/usr/bin/env python3
"""Fetches every page of the console's UI description.

    console_crawl.py [--links] <ui.xml> <console base URL> <login> <password> [<vorna.conf>]

A page is an "obj" of a form class (its URL is the path of names from the
root), the sub-page "edit" of a sub-page button, the reset page of a
statistics page, the folder browser of a path field, and the pages of list
elements: for a list whose first element exists in the configuration given,
that element's "edit" and "del" pages and every page under them, and in any
case the "edit" page of the next new element (described by "add" when the
list has one) with every page under it. Each page must answer 200 (after
redirects) with no untranslated "@id" left in it. With --links, the pages'
help links must reach an anchor of their help page that explains it (a
section of a few sentences), every class they write must have a rule in
the style sheet and every picture they name must answer. Prints one line
per failure and "PASS <count>" when there is none.
"""
import base64
import re
import sys
import urllib.error
import urllib.request
import xml.etree.ElementTree as tree

PAGE_CLASSES = {"wform", "wautoform", "wlangform", "wstatsform", "wresetstatsform", "wlistitemautoform"}
PANE_CLASSES = {"wmultipane", "wboolpane", "wtripane"}
LIST_CLASSES = {"wlist", "wstringlist", "whostslist", "wscriptpathslist", "wlocalhostinlist",
                "winternalmimetypeslist", "wtristatelist"}
PATH_CLASSES = {"wrpath", "wvpath"}
PLACEHOLDER = re.compile(r"@[A-Za-z_][A-Za-z0-9_]*")
# Conditions that hold on this platform; every other tag named in a
# condition (win32, aspnet, dotnet, nodotnet) does not.
PRESENT = {"unix", "macosx", "ssl", "npipes", "all"}


def holds(element):
    tags = (element.get("system") or "").split()
    return all(tag.lstrip("!").lower() in PRESENT for tag in tags)


def join_conf(parent, dpath):
    if dpath == "":
        return parent
    path = parent + dpath if dpath.startswith("@") else parent + "/" + dpath
    parts = []
    for part in path.split("/"):
        if part == "..":
            parts.pop()
        elif part:
            parts.append(part)
    return "/".join(parts)


class Configuration:
    """Which elements of the configuration file exist."""

    def __init__(self, path):
        self.root = tree.parse(path).getroot() if path else None

    def exists(self, conf_path):
        if self.root is None:
            return False
        parts = conf_path.split("/")
        if parts[0] != self.root.tag:
            return False
        node = self.root
        for part in parts[1:]:
            name, _, index = part.partition("@")
            matches = [child for child in node if child.tag == name]
            number = int(index) if index.isdigit() else 0
            if number >= len(matches):
                return False
            node = matches[number]
        return True


class Crawl:
    def __init__(self, configuration):
        self.configuration = configuration
        self.urls = []

    def page(self, url):
        if url not in self.urls:
            self.urls.append(url)

    def children(self, holder, url, conf):
        container = holder.find("children")
        if container is None:
            return
        for obj in container.findall("obj"):
            if holds(obj):
                self.obj(obj, url, conf)

    def obj(self, obj, parent_url, parent_conf):
        name = obj.get("name", "")
        cls = obj.get("class")
        url = parent_url + "/" + name if name else parent_url
        dpath = obj.get("dpath")
        conf = join_conf(parent_conf, name if dpath is None else dpath)
        if cls in PAGE_CLASSES:
            self.page(url)
        if cls == "wstatsform":
            self.page(url + "/reset")
        if cls in PATH_CLASSES and (obj.get("browse") or "").lower() != "no":
            self.page(url + "/browse_$2f")
        if cls == "wsingleedit" and obj.find("child") is not None:
            if (obj.get("editclass") or "wautoform") in PAGE_CLASSES | {"wsslcsrautoform"}:
                self.page(url + "/edit")
            self.children(obj.find("child"), url + "/edit", conf)
        if cls in PANE_CLASSES:
            # Fields of a pane are stored beside the chooser, under its parent's path.
            for option in obj.findall("./options/option"):
                pane = option.find("pane")
                if holds(option) and pane is not None:
                    self.children(pane, url + "/" + option.get("key", "") + "Pane", parent_conf)
        if cls in LIST_CLASSES:
            self.list(obj, url, conf)
        self.children(obj, url, conf)

    def list(self, obj, url, conf):
        elements = obj.find("elements")
        if elements is None or (obj.get("readonly") or "").lower() == "yes":
            return
        single = obj.get("single", "")
        first = conf + "/" + single + "@0" if single else conf + "@0"
        new_index = 0
        if self.configuration.exists(first):
            element_url = url + "/" + single + "@0"
            self.page(element_url + "/edit")
            self.page(element_url + "/del")
            self.children(elements, element_url + "/edit", first)
            new_index = 1
            while self.configuration.exists(conf + "/" + single + "@" + str(new_index)):
                new_index += 1
        new = single + "@" + str(new_index)
        add = elements.find("add")
        self.page(url + "/" + new + "/edit")
        self.children(add if add is not None else elements, url + "/" + new + "/edit", conf + "/" + new)


def fetch(base, path, token, binary=False):
    request = urllib.request.Request(base + path, headers={"Authorization": "Basic " + token})
    try:
        with urllib.request.urlopen(request, timeout=20) as answer:
            content = answer.read()
            return answer.status, content if binary else content.decode("utf-8")
    except urllib.error.HTTPError as error:
        return error.code, ""


HELP_LINK = re.compile(r'HREF="(/doc/[^"#]*)#([^"]*)"', re.IGNORECASE)
CLASSES = re.compile(r'CLASS="([^"]*)"', re.IGNORECASE)
PICTURE = re.compile(r'SRC="(/rsrc/[^"]*)"', re.IGNORECASE)
HEADING = re.compile(r'<h[1-6][^>]*\bid="([^"]+)"', re.IGNORECASE)
NEXT_HEADING = re.compile(r"<h[1-6][\s>]", re.IGNORECASE)
SENTENCE = re.compile(r"[A-Za-z0-9)\]\"'>]\.(\s|<|$)")


def help_sections(body):
    """Each heading's id and the text up to the next heading."""
    found = {}
    for heading in HEADING.finditer(body):
        end = NEXT_HEADING.search(body, heading.end())
        found[heading.group(1)] = body[heading.end():end.start() if end else len(body)]
    return found


class Links:
    """What the pages link to or name, checked once the crawl is over."""

    def __init__(self):
        self.help = {}  # (help page, anchor) -> the first page that links it
        self.classes = {}
        self.pictures = {}

    def read(self, path, body):
        for page, anchor in HELP_LINK.findall(body):
            self.help.setdefault((page, anchor), path)
        for names in CLASSES.findall(body):
            for name in names.split():
                self.classes.setdefault(name, path)
        for picture in PICTURE.findall(body):
            self.pictures.setdefault(picture, path)

    def failures(self, base, token):
        sections = {}
        for page in sorted({page for page, _ in self.help}):
            status, body = fetch(base, page, token)
            sections[page] = help_sections(body) if status == 200 else None
        for (page, anchor), linked_from in sorted(self.help.items()):
            if sections[page] is None:
                yield "FAIL help %s (from %s): no such page" % (page, linked_from)
                continue
            if not anchor:
                continue
            text = sections[page].get(anchor)
            if text is None:
                yield "FAIL help %s#%s (from %s): no such section" % (page, anchor, linked_from)
            elif len(SENTENCE.findall(text)) < 2:
                yield "FAIL help %s#%s: less than two sentences" % (page, anchor)
        _, style = fetch(base, "/rsrc/console.css", token)
        for name, used_on in sorted(self.classes.items()):
            if not re.search(r"\." + re.escape(name) + r"(?![A-Za-z0-9_-])", style):
                yield "FAIL class %s (on %s): no rule" % (name, used_on)
        for picture, used_on in sorted(self.pictures.items()):
            status, _ = fetch(base, picture, token, binary=True)
            if status != 200:
                yield "FAIL picture %s (on %s): %d" % (picture, used_on, status)


def main():
    arguments = sys.argv[1:]
    links = Links() if arguments[:1] == ["--links"] else None
    if links:
        arguments = arguments[1:]
    description, base, login, password = arguments[:4]
    crawl = Crawl(Configuration(arguments[4] if len(arguments) > 4 else None))
    crawl.page("/")
    root = tree.parse(description).getroot()
    crawl.children(root, "", "root")
    token = base64.b64encode((login + ":" + password).encode()).decode()
    failures = 0
    for path in crawl.urls:
        status, body = fetch(base, path, token)
        left = PLACEHOLDER.findall(body)
        if status != 200 or left:
            failures += 1
            print("FAIL", path, status, left[:5])
        if links:
            links.read(path, body)
    for failure in links.failures(base, token) if links else ():
        failures += 1
        print(failure)
    if not failures:
        print("PASS", len(crawl.urls))


if __name__ == "__main__":
    main()
