#!/usr/bin/env python3
# A stand-in for the organizer's capture page on 127.0.0.1:PORT: it serves
# /extension/popover/, whose application.setCurrentPageInfo posts its
# arguments back, and writes one line per event to RECORD: "load" for each
# load of the page, then the JSON of each call.
#   capture_stand_in.py PORT RECORD
import http.server
import sys

PAGE = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Capture stand-in</title></head>
<body><p>Capture stand-in</p>
<script>
var application = { setCurrentPageInfo: function() {
  var request = new XMLHttpRequest();
  request.open('POST', '/record', true);
  request.send(JSON.stringify(Array.prototype.slice.call(arguments)));
} };
</script></body></html>
"""


def record(line):
    with open(sys.argv[2], "a", encoding="utf-8") as out:
        out.write(line + "\n")


class handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/extension/popover/":
            self.send_error(404)
            return
        record("load")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        record(body.decode("utf-8"))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *arguments):
        pass


http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()
