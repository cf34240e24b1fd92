#!/usr/bin/python3
"""Writes the console's help pages (all but index.html) from the links the
console's pages make.

    /usr/bin/python3 scripts/console_help.py <console base URL> <login> <password> [<vorna.conf>]

Every page of the console (as tests/e2e/console_crawl.py finds them, with a
configuration that holds one host) is fetched; each "?" link names a help
page and an anchor, and its label gives the section's title. A section's
text is the first entry of TEXTS whose pattern is found in the anchor
(dollar signs removed), so that fields met on several pages (a TLS profile,
a path scope) share one explanation. An anchor that no pattern covers
stops the script, naming it. Run it again after adding fields to the
console and commit the pages it writes.
"""
import base64
import html
import os
import re
import sys
import xml.etree.ElementTree as tree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import console_crawl  # noqa: E402

HELP = os.path.join(HERE, "..", "console", "resources", "Vorna Web Server.help", "Contents", "Resources", "en.lproj")

PAGES = {
    "about.html": ("About", "What the server is and what it is built with."),
    "certificates.html": ("Certificates", "Private keys, certificates, certificate signing requests and the "
                          "certificates an ACME authority issues. Keys and certificates are PEM files kept in "
                          "<code>kcstore/</code> under the configuration root; the configuration names them."),
    "consoleconfig.html": ("Console settings", "How the console is reached and who may use it. Changes to the "
                           "console's port, address or protocol take effect after a restart."),
    "hostconfig.html": ("Host settings", "Everything one host (one site) does: its ports and names, its "
                        "documents, scripts, access rules and the modules that shape its answers. Each icon of a "
                        "host's page opens one of the sections below."),
    "hosts.html": ("Hosts", "The sites the server serves. Each host has a documents folder, a port (and a TLS "
                   "port for HTTPS) and the names it answers to; hosts on one port are told apart by the name "
                   "the browser asks for."),
    "serverconfig.html": ("Server settings", "Settings that hold for every host: the server's folder, "
                          "connection limits, media types, bandwidth, the anti-hack ban and log formats. Most "
                          "take effect after a restart."),
    "status.html": ("Status pages", "What the server is doing and has done: statistics, live connections and "
                    "the certificate robot."),
}

PATH_SCOPE = ("A path is a URL path on this host, such as <code>/private</code>, which covers the path and "
              "everything below it, or a pattern with <code>*</code> and <code>?</code> such as "
              "<code>*.pdf</code>. Letter case is ignored.")
ORDER = ("The order decides which list wins when a request matches both: \"allow, then deny\" lets in what is "
         "allowed and not denied; \"deny, then allow\" refuses what is denied unless it is also allowed. The "
         "default is allow, then deny.")
ADDRESS = ("An address or range is one IP address (<code>192.0.2.7</code>, <code>2001:db8::1</code>), a range "
           "written with a slash (<code>192.0.2.0/24</code>) or with a dash "
           "(<code>192.0.2.10-192.0.2.20</code>). Add one row per address or range.")
TLS_VERSION = ("Ticked, the protocol version is offered to clients in the custom profile. The defaults offer "
               "TLS 1.2 and 1.3 and leave the older versions off; TLS 1.0 and 1.1 are only for very old "
               "clients.")
CASE = ("Ticked, upper and lower case letters differ when the value is compared. The default is ticked; "
        "untick it to compare <code>/Docs</code> and <code>/docs</code> as the same.")
PROCESS_POOL = "These settings shape the pool of FastCGI processes the server starts for this interpreter."

# (pattern found in the anchor, text). The first match wins.
TEXTS = [
    # ---- about and status ----
    (r"^3RDPARTY$", "The libraries the server is built with and their licences. The server uses OpenSSL for "
     "TLS, zlib for compression and the system's own libraries; each keeps its own licence."),
    (r"^ABOUT$", "The server's name, version and licence. Give the version when you report a fault or ask for "
     "help."),
    (r"(^|-)ACMEBOT$", "The orders the ACME client has in progress, the challenges it waits for and the accounts it "
     "uses. A DNS-01 challenge shows the TXT record to publish; once it is published, <b>Test</b> asks the "
     "authority to check it. When a new certificate is stored the order offers <b>Restart</b> to serve it."),
    (r"^ACTIVITY$", "Every open connection: the client's address and the request it is serving. The page "
     "reloads itself every ten seconds; an empty list means no client is connected."),
    (r"^STATS$", "How much the server (or one host) has served since the statistics were last reset. "
     "<b>Reset</b> sets every counter back to zero."),
    (r"STATS-BYTES$", "The bytes sent to clients in answers. It shows how much of the line the site uses."),
    (r"STATS-COMPRESSION-SAVINGS$", "The bytes compression kept off the network: the size of the bodies before "
     "compression less their size after. It never goes below zero, even when compression made a few tiny "
     "bodies larger."),
    (r"STATS-CURRENT-UPTIME$", "How long the server process has been running since it last started. A restart "
     "from the console starts this count again."),
    (r"STATS-UPTIME$", "The time the server has served in all, added up over its restarts since the last "
     "reset. It keeps growing while the server runs."),
    (r"STATS-ERROR$", "Responses with a status of 400 or more, such as 404 Not Found or 500 Internal Server "
     "Error. A sudden rise often means a broken link or a failing script."),
    (r"STATS-HTML$", "Requests answered with an HTML page. Together with the pictures count it shows what "
     "visitors mostly fetch."),
    (r"STATS-IMAGE$", "Requests answered with a picture (any image/* media type). Pages with many pictures "
     "make this count grow fastest."),
    (r"STATS-NOTMODIFIED$", "Requests answered 304 Not Modified: the browser already had the file and the "
     "server sent no body. A high count means caches work well."),
    (r"STATS-TOTAL-COMPRESSED$", "Responses whose body was sent compressed with gzip. Only hosts with "
     "compression switched on add to it."),
    (r"STATS-TOTAL$", "Every request served, whatever its answer. It is the sum behind the other counters."),

    # ---- certificates ----
    (r"^CERTIFICATES$", "The private keys, certificates and certificate requests the server knows, and the "
     "ACME settings. A host or the console uses a certificate by its name; a key or certificate in use cannot "
     "be deleted."),
    (r"CERTIFICATES-ACME-ACCOUNTS$", "The accounts the server holds with ACME authorities. Each has a name "
     "(which hosts choose), the authority's directory URL, a contact e-mail address and a private key of its "
     "own; registering agrees to the authority's terms of service."),
    (r"CERTIFICATES-ACME-DEBUGLEVEL$", "How much the ACME client writes to its log file: 0 nothing, 1 errors, 5 "
     "order states, 10 protocol steps, 20 the HTTP exchanges and 25 also the signed messages. The default is "
     "0; raise it while an order fails and lower it again afterwards."),
    (r"CERTIFICATES-ACME-LOGFILE$", "A file the ACME client appends its trace to, relative to the server's "
     "folder. Empty, the client keeps no trace; the level above decides how much is written."),
    (r"CERTIFICATES-ACME-PROXY-TYPE-HTTPPANE-IP$", "The address of the HTTP proxy the ACME client goes "
     "through. Use it when this machine reaches the Internet only through a proxy."),
    (r"CERTIFICATES-ACME-PROXY-TYPE-HTTPPANE-PORT$", "The port of that HTTP proxy, for example 3128 or 8080. "
     "It must be set together with the address."),
    (r"CERTIFICATES-ACME-PROXY-TYPE$", "How the ACME client reaches the authority: directly (the default) or "
     "through an HTTP proxy. Choose the proxy only when direct connections are blocked."),
    (r"CERTIFICATES-ACME-PROXY$", "The proxy the ACME client reaches the authority through. Without one it "
     "connects directly."),
    (r"CERTIFICATES-ACME-RENEWALDELTA$", "How long before a certificate ends its renewal starts. The default is "
     "30 days, which leaves time to retry when the authority cannot be reached."),
    (r"CERTIFICATES-ACME-RESTARTDELTA$", "A renewed certificate is served after a restart; the server waits "
     "with that restart until the old certificate has this long left. The default is one hour, so that a "
     "renewal does not interrupt clients sooner than needed."),
    (r"CERTIFICATES-ACME-RETRYDELTA$", "The pause after an authority could not be reached before the order is "
     "tried again. The default is 60 seconds; 0 never retries by itself."),
    (r"CERTIFICATES-ACME$", "How the server obtains certificates from an ACME authority (RFC 8555) for hosts "
     "whose certificate type is ACME. It renews them before they end and restarts to serve them."),
    (r"CERTIFICATES-CERTS$", "The certificates hosts and the console can serve. Each joins a certificate file "
     "(the server's certificate first, then its chain) to one of the private keys; make one here as a "
     "self-signed certificate or import one an authority issued."),
    (r"CERTIFICATES-CSR-CSRDATA-CSRDATA$", "The request in PEM form, beginning with "
     "<code>-----BEGIN CERTIFICATE REQUEST-----</code>. Copy all of it into the form of the authority that is "
     "to sign it, then import the certificate it returns."),
    (r"CERTIFICATES-CSR", "A certificate signing request asks an authority for a certificate for one of the "
     "private keys. Give the names the certificate is for; the authority checks them and returns the "
     "certificate, which you then add to the certificates list."),
    (r"CERTIFICATES-NOKEYS$", "A certificate or a request needs a private key, and there is none yet. Create "
     "or import a private key first, then come back."),
    (r"CERTIFICATES-PKEYS-ACTION-0PANE-TYPE$", "The kind and size of key to make: RSA of 2048 bits (the "
     "recommended choice) or more, or an elliptic-curve key (P-256 or P-384, small and fast). ACME accounts "
     "need an RSA key."),
    (r"CERTIFICATES-PKEYS-ACTION-1PANE-CONTENTS$", "Paste the key in PEM form, beginning with "
     "<code>-----BEGIN PRIVATE KEY-----</code> (or an RSA or EC variant). The key must not be protected by a "
     "pass phrase."),
    (r"CERTIFICATES-PKEYS-ACTION$", "Whether the server makes a new key or takes one you paste. A new key never "
     "leaves this machine."),
    (r"CERTIFICATES-PKEYS-NAME$", "The name certificates and ACME accounts use to refer to the key. It must be "
     "unique; renaming it updates every reference."),
    (r"CERTIFICATES-PKEYS$", "The private keys of certificates and ACME accounts, each in its own file under "
     "<code>kcstore/</code>. A key still used by a certificate or an account cannot be deleted."),

    # ---- protocol and TLS (hosts, new hosts and the console) ----
    (r"ISHTTPS-(0PANE|NOPANE)-PORT$", "The port of plain HTTP. The default is 80, the port browsers use when "
     "the address names none; ports below 1024 need the server to start as root."),
    (r"ISHTTPS-(1PANE|2PANE|YESPANE)-SECUREPORT$|ISHTTPS-YESPANE-PORT$", "The port of HTTPS. The default is "
     "443, the port browsers use for https:// addresses; hosts sharing a TLS port are told apart by the name "
     "the browser sends."),
    (r"ISHTTPS-2PANE-PORT$", "The port of plain HTTP beside the HTTPS port. The default is 80; the host serves "
     "the same documents on both."),
    (r"CERTIFICATETYPE-ACMEPANE-ACCOUNT$", "The ACME account that orders this host's certificate. The "
     "certificate is issued for the host's names, so the host needs at least one name the public can reach."),
    (r"CERTIFICATETYPE-STOREPANE-CERTIFICATE$|ISHTTPS-YESPANE-CERTIFICATE$", "The certificate served over "
     "HTTPS, chosen from the certificates list. Its names should match the names browsers use, or they will "
     "warn."),
    (r"CERTIFICATETYPE$", "Where the HTTPS certificate comes from: the certificates list, or an ACME authority "
     "that issues and renews it by itself. The default is the certificates list."),
    (r"ISHTTPS$", "Whether the site is served over plain HTTP, over HTTPS or over both. HTTPS needs a "
     "certificate; choose both to keep old http:// links working."),
    (r"SECURELAYER-PROFILE-CUSTOMPANE-CIPHERS$", "The cipher list of the custom profile, in OpenSSL's syntax, "
     "for example <code>ECDHE+AESGCM:ECDHE+CHACHA20</code>. Empty, the standard list is used."),
    (r"SECURELAYER-PROFILE-CUSTOMPANE-SERVERCIPHERORDER$", "Ticked, the server's order of ciphers wins over the "
     "client's. The default leaves the choice to the client, which knows best what its hardware does fast."),
    (r"SECURELAYER-PROFILE-CUSTOMPANE-TLS1[0-3]$", TLS_VERSION),
    (r"SECURELAYER-PROFILE$", "Which TLS versions and ciphers are offered. Standard (the default) offers TLS "
     "1.2 and 1.3 with forward-secret ciphers; modern offers TLS 1.3 only; old also offers TLS 1.0 and 1.1 for "
     "very old clients; custom lets you choose."),
    (r"SECURELAYER-SNIENABLED$", "Ticked (the default), the host is chosen by the name the client sends in "
     "its TLS greeting, so several HTTPS hosts can share one port. Unticked, the host shares its TLS port only "
     "with hosts that use the same certificate."),
    (r"SECURELAYER-ACME-ACME-CERTCOPY$", "A file that also receives each new certificate chain, for other "
     "programs that need it (a mail server, for example). Empty, no copy is written."),
    (r"SECURELAYER-ACME-ACME-PKEYCOPY$", "A file that also receives each new private key. Naming the same file "
     "as for the certificate writes the key, a blank line and the chain into it."),
    (r"SECURELAYER-ACME-DNS01$", "Whether DNS-01 challenges are used. With them, the ACME-Bot page shows a TXT "
     "record to publish in your DNS zone; they are the only way to get a wildcard name."),
    (r"SECURELAYER-ACME-HTTP01-CUSTOMPANE-BINDIP$", "The address the challenge answerer listens on. The default "
     "is every address."),
    (r"SECURELAYER-ACME-HTTP01-CUSTOMPANE-PORT$", "The port the challenge answerer listens on when the "
     "authority's port 80 reaches this machine on another port (behind a port-forwarding router, for "
     "example). The default is 80."),
    (r"SECURELAYER-ACME-HTTP01$", "How HTTP-01 challenges are answered: automatically on port 80 (the "
     "default), on a port of your choice, or not at all. The authority fetches a token from the host's names "
     "over plain HTTP."),
    (r"SECURELAYER-ACME(-ACME)?$", "How this host's ACME certificate is obtained: which challenges the "
     "authority may use and where copies of the key and certificate go. The defaults suit a host reachable on "
     "port 80."),
    (r"SECURELAYER$", "The TLS settings of HTTPS: versions and ciphers, host selection by name and, for ACME "
     "certificates, the challenges. The defaults suit nearly every site."),
    (r"(^|-)ADVANCED-HTTP2-DISABLED$", "Ticked, HTTP/2 is not offered and clients use HTTP/1.1. The default "
     "offers HTTP/2 to clients that ask for it over TLS."),
    (r"ADVANCED-HTTP2-HTTP11REQUIRED-PATH$", PATH_SCOPE),
    (r"ADVANCED-HTTP2-HTTP11REQUIRED$", "Paths whose requests must use HTTP/1.1: an HTTP/2 request for them is "
     "refused with a code that makes the browser repeat it over HTTP/1.1. Without an entry, "
     "<code>*/nph-*</code> scripts need HTTP/1.1."),
    (r"ADVANCED-HTTP2-INITIALWINDOWSIZE$", "The flow-control window each HTTP/2 stream starts with, in bytes. "
     "The default is 262143; a larger window speeds up large downloads over distant links."),
    (r"ADVANCED-HTTP2-MAXCONCURRENTSTREAMS$", "The most requests one HTTP/2 connection may have in progress at "
     "once. The default is 40; browsers rarely need more."),
    (r"ADVANCED-HTTP2$", "HTTP/2 settings. HTTP/2 carries many requests over one TLS connection and is offered "
     "to browsers that support it."),
    (r"ADVANCED-BINDIP$", "The address the host (or the console) listens on. The default, *, listens on every "
     "IPv4 and IPv6 address of this machine; 127.0.0.1 keeps it to this machine alone."),

    # ---- console ----
    (r"^ALLOW-IP$|^DENY-IP$|IPCONTROL-RULES-(ALLOW|DENY)-IP$|DENIEDIPS-IP$|RPAF-PROXIES-IP$", ADDRESS),
    (r"^ALLOW$", "The addresses allowed to reach the console. Clients on this machine (127.0.0.1 and ::1) are "
     "always allowed, so a mistake here cannot lock you out."),
    (r"^DENY$", "The addresses refused by the console. A refused client gets 403 before it is asked for the "
     "password."),
    (r"^ORDER$|IPCONTROL-RULES-ORDER$|AC-RULES-ORDER$|SCOPE-ORDER$", ORDER),
    (r"^LOGIN$", "The login the console asks for. Together with the password it protects every page; send it "
     "over HTTPS when the console is reached over a network."),
    (r"PASSWORD-PASS1$", "The new password. Only a digest of it is stored; leave both fields empty to keep the "
     "current one."),
    (r"PASSWORD-PASS2$", "The same password again, to catch a typing mistake. The change is refused when the "
     "two differ."),
    (r"^ADVANCED$", "Settings most installations keep: the listening address, TLS and HTTP/2 for the console, "
     "or the server's HTTP limits. Change them only for a known need."),

    # ---- server ----
    (r"^INTERNALLIST$", "The media types the server knows by itself, by file extension. Your own types below "
     "take precedence over them."),
    (r"ADVANCED-HTTP11-KEEPALIVE$", "The most requests one HTTP/1.1 connection serves before the server closes "
     "it. The new configuration sets 10; a higher count saves connections for pages with many files."),
    (r"ADVANCED-HTTP11$", "Settings of HTTP/1.0 and 1.1 connections. Kept connections let a browser fetch a "
     "page's files without connecting again."),
    (r"ADVANCED-MAXREQUESTHEADERSLENGTH$", "The most bytes the header lines of one request may take; beyond "
     "it the answer is 431. Empty or 0 means 64 KiB for HTTP/1.x and 256 KiB for HTTP/2."),
    (r"ADVANCED-MAXREQUESTLINELENGTH$", "The longest request line (and header line) accepted, in bytes, from "
     "128 to 65535. The default is 4096; a longer request line is answered 414."),
    (r"^BANPERIOD$", "How long a banned address stays refused, in seconds. The default is 300 (five "
     "minutes)."),
    (r"^DENIEDIPS$", "Addresses never counted nor banned, such as your own network or a monitoring service. "
     "Loopback clients are counted like others unless you add them here."),
    (r"^ENABLED$", "Ticked, clients whose requests keep drawing client errors (bad requests, unknown pages, "
     "refused passwords) are banned for a while. The default is off."),
    (r"^FORMATS-NAME$", "The name hosts choose the format by on their logging page. Letter case is ignored; "
     "<code>.common</code> and <code>.combined</code> are built in."),
    (r"^FORMATS$", "Your own access log formats, each a list of fields such as the date, the client address or "
     "a request header. A host's logging page chooses one by name."),
    (r"^MAXCONN$", "The most client connections open at once; more wait in the system's queue. The default is "
     "1024; waiting clients hold no thread."),
    (r"^MAXREQUESTSPERIP$|THROTTLE-RULES-MAXREQUESTSPERIP$", "How many requests one client address may have in "
     "progress at once; one more is answered 429 Too Many Requests. Empty or 0 sets no limit."),
    (r"^MAXSPEED$|THROTTLE-RULES-MAXSPEED$", "The bandwidth all responses together may use, in KiB per second "
     "(for example 2048 for about 2 MB/s). Empty or 0 sets no limit."),
    (r"^MAXSPEEDPERIP$|THROTTLE-RULES-MAXSPEEDPERIP$", "The bandwidth towards each client address, in KiB per "
     "second. It keeps one client from taking the whole line; empty or 0 sets no limit."),
    (r"^MIMES-EXTENSIONS-EXT$", "One file name extension, without the dot, such as <code>webp</code>. Letter "
     "case is ignored."),
    (r"^MIMES-EXTENSIONS$", "The file name extensions served with this media type. Add one row per "
     "extension."),
    (r"^MIMES-TYPE$", "The media type sent as Content-Type, such as <code>image/webp</code>. Browsers use it to "
     "decide how to show the file."),
    (r"^MIMES$", "Media types of your own, each with its extensions. They take precedence over the built-in "
     "table."),
    (r"^MONITORPERIOD$", "How long a failed request counts against its client, in seconds. The default is 15; "
     "a client is banned when its failures in that time pass twice the threshold."),
    (r"^OPSYS-PIDFILE$", "The file the server writes its process id into, relative to the server's folder. "
     "<code>vornaws --stop</code> and <code>--restart</code> find the server through it; the new "
     "configuration sets <code>log/vornaws.pid</code>."),
    (r"^OPSYS-SYSGROUP$", "The group the server switches to after binding its ports as root. Empty, it takes "
     "the user's own group."),
    (r"^OPSYS-SYSUSER$", "The account the server runs as after binding its ports, when started as root, for "
     "example <code>www-data</code>. Without one, root refuses to run the server unless "
     "<code>--allow-root</code> is given."),
    (r"^OPSYS$", "How the server fits the operating system: its PID file and the account it runs as. Changes "
     "take effect after a restart."),
    (r"^ROOT$", "The server's folder: relative paths of the configuration (documents folders, logs, the PID "
     "file) start here. The default is the folder given by <code>--root-path</code>."),
    (r"^RPAF-ENABLED$", "Ticked, requests coming from one of the trusted proxies take the client address and "
     "host name from the headers below. The default is off."),
    (r"RPAF-FORWARDED(FOR|HOST)HEADERS-HEADERNAME$", "A header name, such as <code>X-Forwarded-For</code>. "
     "Headers are looked for in the order of the list."),
    (r"^RPAF-FORWARDEDFORHEADERS$", "Headers that carry the real client address, such as "
     "<code>X-Forwarded-For</code> or <code>X-Real-IP</code>. The first one present wins."),
    (r"^RPAF-FORWARDEDHOSTHEADERS$", "Headers that carry the host name the client asked for, such as "
     "<code>X-Forwarded-Host</code>. The first one present wins."),
    (r"^RPAF(-PROXIES)?$", "The front-end proxies (load balancers, caches) you trust to report the real client "
     "address. Requests from other addresses are taken as they come, so clients cannot forge their "
     "address."),
    (r"^THRESHOLD$", "How many failures a client may have within the monitoring period, weighted by how bad "
     "they are; an address passes the limit at twice this count. The default is 15."),
    (r"^TIMEOUT$", "How long a client may take, in seconds: for a whole request head, for each read of a body, "
     "and the silence after which a kept connection closes. The new configuration sets 30."),
    (r"^USEINTERNAL$", "Ticked (the default), the built-in media types are used after your own. Untick it to "
     "serve only the types you listed."),

    # ---- hosts list and new host ----
    (r"^HOSTS$", "The hosts, with their address and state. <b>Start</b> and <b>Stop</b> switch a host on or "
     "off, <b>Configure</b> opens its settings and <b>Add</b> makes a new one."),
    (r"^TEMPLATE$", "A host whose settings the new host copies, apart from its names, ports and folder. Choose "
     "none to start from the defaults."),
    (r"^NAME$", "A name the host answers to, such as <code>www.example.org</code>. Hosts on one port are told "
     "apart by it; leave it empty for a host that answers every name."),
    (r"^PATH$|GENERAL-PATH$", "The folder whose files the host serves, for example "
     "<code>/srv/www/site</code>. <b>Browse</b> picks it on the server's disk; the server's account must be "
     "able to read it."),

    # ---- host: general ----
    (r"^ERRORS$", "The configuration errors of this host. Each names its setting and links to the page where "
     "it is edited; the host runs again once they are mended."),
    (r"^GENERAL$", "The host's protocol, ports, certificate, names and documents folder. <b>Advanced "
     "parameters</b> hold the listening address, TLS, HTTP/2 and the HTTP options."),
    (r"GENERAL-ADVANCED-CUSTOMHEADERS-NAME$", "The header's name, such as <code>X-Frame-Options</code>. A later "
     "row with the same name and path wins."),
    (r"GENERAL-ADVANCED-CUSTOMHEADERS-VALUE$", "The header's value, such as <code>DENY</code>. It is sent "
     "exactly as written."),
    (r"GENERAL-ADVANCED-CUSTOMHEADERS$", "Headers added to every answer for a path, error pages included. A "
     "common use is a security header for the whole site, with the path <code>/*</code>."),
    (r"GENERAL-ADVANCED-DISABLEIFMODIFIED$", "Paths whose requests are always answered in full, whatever the "
     "browser's cached copy. Use it for files that change without their date changing."),
    (r"GENERAL-ADVANCED-DISABLERANGE$", "Paths whose files are always sent whole: requests for part of a file "
     "get all of it. Download managers then cannot resume there."),
    (r"GENERAL-ADVANCED-EXPIRES-BASE$", "What the lifetime counts from: the time of the request or the file's "
     "modification time. Counting from the request suits files that rarely change."),
    (r"GENERAL-ADVANCED-EXPIRES-DELTA$", "How long browsers may keep the file without asking again, in "
     "seconds; 86400 is one day and the default is 0. Longer lifetimes save requests but delay changes."),
    (r"GENERAL-ADVANCED-EXPIRES-MIMETYPE$", "The media type the rule applies to, such as "
     "<code>image/*</code>. Empty, every type on the path."),
    (r"GENERAL-ADVANCED-EXPIRES$", "How long browsers may keep static files without asking again, by path and "
     "media type. The first matching row sets the Expires and Cache-Control headers, unless the answer "
     "already has them."),
    (r"GENERAL-ADVANCED-FILEWITHPATHINFO$", "Paths where a file name followed by more path (such as "
     "<code>/page.html/extra</code>) is refused with 404. Without a rule such requests serve the file."),
    (r"GENERAL-ADVANCED-REQUESTBODY-DECHUNK-YESPANE-MAXDECHUNKLENGTH$", "The most data of a chunked body the "
     "server decodes, in megabytes; the default is 4 and 0 sets no limit. Larger bodies are refused with "
     "413."),
    (r"GENERAL-ADVANCED-REQUESTBODY-DECHUNK$", "Ticked (the default), bodies sent in chunks (without a "
     "length) are decoded before the handler runs. Scripts then receive them with a length."),
    (r"GENERAL-ADVANCED-REQUESTBODY-MAXLENGTH$", "The largest request body accepted, in megabytes, for uploads "
     "and forms; the default is 4 and 0 sets no limit. A larger body is refused with 413 before it is "
     "read."),
    (r"GENERAL-ADVANCED-REQUESTBODY$", "Limits on request bodies (uploads, posted forms) by path. The last "
     "matching row wins; without one, other bodies are not limited."),
    (r"GENERAL-ADVANCED-SECUREONLY$", "Paths served over HTTPS only: plain HTTP requests for them are "
     "redirected to the host's HTTPS port. It needs the host to serve both protocols."),
    (r"GENERAL-ADVANCED-[A-Z]+-PATH$|REQUESTBODY-PATH$|CUSTOMHEADERS-PATH$|EXPIRES-PATH$|SECUREONLY-PATH$",
     PATH_SCOPE),
    (r"GENERAL-ADVANCED$", "Settings of the host most sites keep: the listening address, TLS details, HTTP/2, "
     "extra headers, cache lifetimes and request limits. Each is explained below."),
    (r"GENERAL-NAMES(-NAME)?$", "The names the host answers to, such as <code>example.org</code> and "
     "<code>*.example.org</code> (wildcards allowed, letter case ignored). A host without names answers "
     "every request of its port that no named host takes."),

    # ---- host: indexes, listing, aliases ----
    (r"^INDEXES$", "The file names tried, in order, when a folder is requested. The new configuration sets "
     "<code>index.html</code> and <code>index.htm</code>."),
    (r"INDEXES-INDEXES(-NAME)?$", "One index file name, such as <code>index.php</code>. The first one found in "
     "the folder is served; move rows to change the order."),
    (r"^DIRLIST$", "What a folder without an index file shows: nothing, the built-in listing, a listing from "
     "your templates or one made by a script. The scope says where listings are allowed."),
    (r"DIRLIST-HIDDEN(-NAME)?$", "Names left out of listings, with wildcards, such as <code>.*</code> for hidden "
     "files or <code>*.bak</code>. Letter case is ignored."),
    (r"DIRLIST-SCOPE$|COMPRESS-SCOPE$", "Where the feature applies: the allowed and denied paths, and the order "
     "that settles a path in both lists. Without an allowed path nothing is covered."),
    (r"SCOPE-(ALLOW|DENY)$", "The paths of this list. " + PATH_SCOPE),
    (r"SCOPE-(ALLOW|DENY)-PATH$", PATH_SCOPE),
    (r"DIRLIST-TYPE-2PANE-FOOTER$", "Server-side-include text written after the entries, for example "
     "<code>&lt;/table&gt;&lt;/body&gt;&lt;/html&gt;</code>. It closes what the header opened."),
    (r"DIRLIST-TYPE-2PANE-HEADER$", "Server-side-include text written before the entries; "
     "<code>&lt;!--#echo var=\"DIRLIST_PATH\"--&gt;</code> shows the folder's path. It usually opens the page "
     "and a table."),
    (r"DIRLIST-TYPE-2PANE-LINE$", "Server-side-include text repeated for each entry, with variables such as "
     "<code>DIRLIST_FILE_NAME</code>, <code>DIRLIST_FILE_SIZE</code> and <code>DIRLIST_FILE_DATE</code>. It "
     "usually makes one table row with a link."),
    (r"DIRLIST-TYPE-2PANE-MIMETYPE$", "The Content-Type of a listing made from templates. The default is "
     "<code>text/html; charset=UTF-8</code>."),
    (r"DIRLIST-TYPE-3PANE-SCRIPT$", "The URL of the script that makes the listing, such as "
     "<code>/cgi-bin/list.php</code>. It receives the folder's path; empty, the built-in page is shown."),
    (r"DIRLIST-TYPE$", "The kind of listing: none (the default), the built-in page, your templates or a "
     "script. A folder with an index file is never listed."),
    (r"^ALIASES$", "Virtual paths served from other folders, for example <code>/downloads</code> from "
     "<code>/srv/files</code>. The folder need not lie inside the documents folder."),
    (r"ALIASES-ALIASES$", "The aliases of the host, one per row. Give each a different virtual path."),
    (r"ALIASES-ALIASES-REAL$", "The folder (or file) served at the virtual path. <b>Browse</b> picks it on the "
     "server's disk."),
    (r"ALIASES-ALIASES-VIRTUAL$|RESDNLD-AREAS-VIRTUAL$", "The URL path, beginning with <code>/</code>, such as "
     "<code>/downloads</code>. It covers the path and everything below it."),

    # ---- host: users, access ----
    (r"^UG$", "The users and groups of the host, which access control rules let in or keep out. Renaming or "
     "deleting one updates every group and rule that names it."),
    (r"UG-GROUPS-MEMBERS$", "The users and groups that belong to the group; tick them. A group may hold other "
     "groups, but not itself."),
    (r"UG-GROUPS(-NAME)?$", "Groups gather users so that a rule can name them all at once. A group's name must "
     "be unique among the host's groups."),
    (r"UG-USERS-PASSWORD-PASS1$", "The user's password. Only a digest is stored; leave both fields empty to "
     "keep the current one."),
    (r"UG-USERS-PASSWORD-PASS2$", "The same password again, to catch a typing mistake. The change is refused "
     "when the two differ."),
    (r"UG-USERS(-NAME)?$", "The accounts that may log in where access control asks for a password. A user's "
     "name must be unique among the host's users."),
    (r"^AC$", "Paths protected by a password: the browser asks for a login, and only the users and groups a "
     "rule allows get in. Use HTTPS for such paths, since the password travels with each request."),
    (r"AC-RULES-ALLOW$", "The users and groups let in. Members of an allowed group are let in too, at any "
     "depth."),
    (r"AC-RULES-DENY$", "The users and groups kept out even with the right password. The order settles users "
     "both allowed and denied."),
    (r"AC-RULES-PATH$|IPCONTROL-RULES-VPATH$", "The path the rule protects. " + PATH_SCOPE),
    (r"AC-RULES-REALM$", "The text the browser shows when it asks for the password, such as \"Staff only\". "
     "Browsers also keep one password per realm."),
    (r"AC-RULES$", "The protected paths, each with its realm and the users and groups it allows or denies. The "
     "rule with the deepest matching path decides, so <code>/a/b</code> comes before <code>/a</code>."),
    (r"^IPCONTROL$", "Paths kept to some client addresses. A refused client gets 403 Forbidden."),
    (r"IPCONTROL-RULES-ALLOW$", "The addresses let in on the rule's path. " + ADDRESS),
    (r"IPCONTROL-RULES-DENY$", "The addresses refused on the rule's path. " + ADDRESS),
    (r"IPCONTROL-RULES$", "The rules, each a path with the addresses allowed and denied there. Every rule "
     "whose path matches takes part, and one refusal is enough."),
    (r"^ANTILEECH$", "Keeps other sites from showing your files (pictures, videos) on their pages: requests "
     "whose Referer names another site are refused or sent elsewhere. Links from your own names always "
     "work."),
    (r"ANTILEECH-ALLOWED(-NAME)?$", "Sites allowed to link to the protected files, such as "
     "<code>*.example.org</code>. The host's own names are always allowed."),
    (r"ANTILEECH-PATHS(-PATH)?$", "The paths protected from leeching. " + PATH_SCOPE),
    (r"ANTILEECH-REDIRECT$", "Where refused requests are sent, such as <code>/noleech.png</code>. Empty, they "
     "are answered 403."),
    (r"ANTILEECH-STRICT$", "Ticked, requests that name no referring page are refused too. The default lets them "
     "through, since many browsers and proxies leave the Referer out."),

    # ---- host: scripting ----
    (r"^SCRIPTING$", "How the host runs programs: interpreters by file extension, script paths, environment "
     "variables and the CGI, FastCGI and ISAPI settings. Nothing runs until <b>Run scripts</b> is ticked."),
    (r"SCRIPTING-CGI-ERRORFILE$", "A file that receives one line per CGI failure and what programs write to "
     "their standard error. Empty, those lines go to the server's own output."),
    (r"SCRIPTING-CGI-TIMEOUT$", "How long a CGI program may stay silent, in seconds; the default is 30. Silent "
     "before its head is complete it gets 500, silent later ends the answer there."),
    (r"SCRIPTING-CGI$", "Settings of programs run through CGI, one process per request. They apply to every "
     "CGI interpreter of the host."),
    (r"SCRIPTING-ENABLED$", "Ticked, the host runs scripts. Unticked (the default), no request reaches a "
     "script, whatever else this page holds."),
    (r"SCRIPTING-ENVIRONMENT-NAME$", "The variable's name, such as <code>APP_ENV</code>. It replaces a request "
     "variable of the same name."),
    (r"SCRIPTING-ENVIRONMENT-VALUE$", "The variable's value, passed as written. It may be empty."),
    (r"SCRIPTING-ENVIRONMENT$", "Variables every script of the host receives, over the request's own of the "
     "same name. PHP-style interpreters get <code>REDIRECT_STATUS=200</code> unless you set it here."),
    (r"SCRIPTING-(FASTCGI|ISAPI)-DEBUGLEVEL$", "How much is written to the trace file: 0 (the default) errors "
     "only, higher levels every step. Raise it while looking for a fault and lower it again afterwards."),
    (r"SCRIPTING-FASTCGI-ERRORFILE$", "A file that receives the FastCGI trace and what the applications write "
     "to their standard error. Empty, the standard error of the processes is discarded."),
    (r"SCRIPTING-FASTCGI-IOTIMEOUT$", "How long the server waits for a local FastCGI application while sending "
     "a request or reading its answer, in seconds. The default is 30."),
    (r"SCRIPTING-FASTCGI-TIMEOUT$", "A FastCGI process left unused this long is stopped, in seconds; the "
     "default is 120. Processes started ahead are kept whatever this says."),
    (r"SCRIPTING-FASTCGI$", "Settings of FastCGI applications, which stay running between requests. They apply "
     "to every FastCGI interpreter of the host."),
    (r"SCRIPTING-INTERPRETERS-CHECKEXISTS$", "Ticked (the default), a request runs the interpreter only when "
     "the file exists. Untick it for front controllers, so that <code>/app/index.php/a/b</code> reaches "
     "<code>index.php</code> with the rest as path information."),
    (r"SCRIPTING-INTERPRETERS-EXTENSIONS(-EXT)?$", "The file name extensions the interpreter runs, without the "
     "dot, such as <code>php</code> (wildcards allowed). <code>**</code> runs every file."),
    (r"INTERFACE-[0-9]PANE-ADVANCED-CONSERVATIVEPOLLINGTIMEOUT$", PROCESS_POOL + " A request that finds no "
     "process free tries again after this delay, in milliseconds, then after two, three ... times it, for as "
     "many tries as fit ten seconds, before it gets 504. The default is 1000."),
    (r"INTERFACE-[0-9]PANE-ADVANCED-CONSERVATIVETHRESHOLD$", PROCESS_POOL + " While processes keep dying, no "
     "more than this many run until a request has waited once; 0 (the default) sets no such limit."),
    (r"INTERFACE-[0-9]PANE-ADVANCED-MAXAGE$", PROCESS_POOL + " A process this old, in seconds, is stopped and "
     "replaced; 0 (the default) sets no limit."),
    (r"INTERFACE-[0-9]PANE-ADVANCED-MAXPROCESSES$", PROCESS_POOL + " It is the most processes running at once; "
     "0 (the default) sets no limit."),
    (r"INTERFACE-[0-9]PANE-ADVANCED-MAXREQUESTS$", PROCESS_POOL + " A process is replaced after serving this "
     "many requests; 0 (the default) sets no limit. php-cgi also ends by itself after "
     "<code>PHP_FCGI_MAX_REQUESTS</code>."),
    (r"INTERFACE-[0-9]PANE-ADVANCED-MINPROCESSES$", PROCESS_POOL + " This many processes are started ahead of "
     "requests and kept running; 0 (the default) starts them on demand."),
    (r"INTERFACE-[0-9]PANE-ADVANCED-MONITOREDFILE$", PROCESS_POOL + " When this file changes, the running "
     "processes are replaced one a second, so that a deployment takes effect without a restart."),
    (r"INTERFACE-[0-9]PANE-ADVANCED$", PROCESS_POOL + " The defaults start processes on demand and keep them "
     "without limit."),
    (r"INTERFACE-[0-9]PANE-ARGUMENTS$", "The interpreter's arguments: <code>%1</code> stands for the script's "
     "file name (else it is appended), double quotes group a word. Most interpreters need none."),
    (r"INTERFACE-[0-9]PANE-FILE$", "The interpreter program, such as <code>/usr/bin/php-cgi</code> or "
     "<code>/usr/bin/perl</code>. <b>Browse</b> picks it on the server's disk."),
    (r"INTERFACE-3PANE-PIPE$", "The Unix-domain socket an already running FastCGI application listens on, such "
     "as <code>/run/php/php-fpm.sock</code>. The server does not start it."),
    (r"INTERFACE-4PANE-ADDR$", "The address of an already running FastCGI application, such as "
     "<code>127.0.0.1</code>. The server does not start it."),
    (r"INTERFACE-4PANE-PORT$", "The port that FastCGI application listens on, such as 9000. It must be set "
     "together with the address."),
    (r"SCRIPTING-INTERPRETERS-INTERFACE$", "How the interpreter is run: as CGI (a process per request), as "
     "FastCGI processes the server starts on sockets or ports, or as a FastCGI application already running on "
     "a socket or an address. CGI is the default."),
    (r"SCRIPTING-INTERPRETERS-TYPE$", "The interpreter's conventions: standard, or PHP style (php-cgi), which "
     "takes the script from the environment rather than an argument. Choose PHP style for "
     "<code>php-cgi</code>."),
    (r"SCRIPTING-INTERPRETERS-UPDATEPATHS$", "Ticked, each extension also becomes a script path "
     "<code>/*.ext</code>, so matching files run anywhere on the host. Unticked (the default), they run only "
     "inside script paths."),
    (r"SCRIPTING-INTERPRETERS$", "The programs that run scripts, each for its file name extensions. A request "
     "for such a file inside a script path runs the interpreter with it."),
    (r"SCRIPTING-ISAPI-ERRORFILE$", "A file that receives the ISAPI trace: extensions that cannot be loaded "
     "and the extensions' own log lines. Empty, nothing is written."),
    (r"SCRIPTING-ISAPI-EXTENSIONS(-EXT)?$", "File name extensions of shared libraries run as ISAPI extensions, "
     "without the dot. Each library is loaded once for every host that names it."),
    (r"SCRIPTING-ISAPI$", "Settings of ISAPI extensions, shared libraries the server loads and calls directly. "
     "They apply to every ISAPI extension of the host."),
    (r"SCRIPTING-PATHS-OUTPUTBUFFERSIZE$", "Gathers the script's output into writes of this many bytes before "
     "they are sent. 0 (the default) sends each piece as it comes."),
    (r"SCRIPTING-PATHS-TYPE$", "How files in the path run: CGI (the default), FastCGI with local sockets, or "
     "FastCGI. An executable file with no interpreter is run itself."),
    (r"SCRIPTING-PATHS-VPATH$", "The script path, such as <code>/cgi-bin</code>; it covers the path and "
     "everything below it. Letter case is ignored."),
    (r"SCRIPTING-PATHS-XSENDFILE-YESPANE-XSENDFILEPATH$", "The folder X-Sendfile may serve files from, relative "
     "to the server's folder. A name that climbs out of it is refused."),
    (r"SCRIPTING-PATHS-XSENDFILE$", "Ticked, a script may answer with an <code>X-Sendfile</code> header naming a "
     "file, which the server sends instead of the script's body. It suits downloads a script checks first."),
    (r"SCRIPTING-PATHS$", "The paths where scripts may run. Files inside them run through their interpreter, "
     "or by themselves when they are executable."),

    # ---- host: ssi, errors, throttle, log ----
    (r"^SSI$", "Server-side includes put other files, variables and dates into documents as they are served, "
     "through <code>&lt;!--#include virtual=\"/menu.html\"--&gt;</code> and similar directives. They apply to "
     "the listed extensions."),
    (r"SSI-ABBREVIATESIZE$", "Ticked, file sizes show as \"2.00 KB\" or \"3.50 MB\" instead of a byte count. It "
     "applies to <code>fsize</code> and to listings."),
    (r"SSI-ENABLED$", "Ticked, documents with the listed extensions are processed. The default is off."),
    (r"SSI-ERRORMESSAGE$", "Text written in place of every failed directive, such as \"[an error occurred]\". "
     "Empty, the error itself is shown, which helps while writing pages."),
    (r"SSI-EXECCMD$", "Ticked, <code>exec cmd</code> directives run shell commands on the server. Leave it off "
     "unless you trust everyone who writes documents."),
    (r"SSI-EXECGIPATHS(-PATH)?$", "URL folders where <code>exec cgi</code> looks for a script that is not "
     "beside the document, such as <code>/cgi-bin</code>. Add one row per folder."),
    (r"SSI-EXTENSIONS(-EXT)?$", "The extensions of processed documents, without the dot, such as "
     "<code>shtml</code>. Wildcards are allowed; letter case is ignored."),
    (r"SSI-TIMEFORMAT$", "The strftime format of dates such as <code>flastmod</code>, for example "
     "<code>%d %B %Y</code>. The default is <code>%A, %d-%b-%Y %H:%M:%S %Z</code>."),
    (r"^CUSTOMERRORS$", "Your own pages for error answers, such as a friendly 404 page. The answer keeps its "
     "error status."),
    (r"CUSTOMERRORS-DEFAULT$", "The page shown for every error status that has no page of its own. Empty, the "
     "built-in page is shown."),
    (r"CUSTOMERRORS-ERRORS-STATUS$", "The error status the page is for, from 400 to 999, such as 404. Each "
     "status may have one page."),
    (r"CUSTOMERRORS-ERRORS-URL$", "The page shown: a path on this host such as <code>/errors/404.html</code> "
     "(which may be a script) or a full address, to which the browser is redirected. A path must begin with "
     "<code>/</code>."),
    (r"CUSTOMERRORS-ERRORS$", "The error pages, one per status. Scripts used as error pages receive the "
     "original request as REDIRECT_ variables."),
    (r"^THROTTLE$", "Limits on the bandwidth and requests of this host, by path. The server's own limits apply "
     "too."),
    (r"THROTTLE-ENABLED$", "Ticked, the limits below apply. The default is off."),
    (r"THROTTLE-RULES-PATHS(-PATH)?$", "The paths the limit applies to. " + PATH_SCOPE),
    (r"THROTTLE-RULES$", "The limits, each for some paths. Empty values set no limit of that kind."),
    (r"^LOG-DENIEDIPS$", "Client addresses whose requests are not logged, such as a monitoring service. " +
     ADDRESS),
    (r"^LOG-DENIEDPATHS(-PATH)?$", "Paths whose requests are not logged, such as <code>/health</code>. "
     + PATH_SCOPE),
    (r"^LOG-FILE$", "The log file, relative to the server's folder, such as <code>log/access.log</code>. "
     "Empty, the host writes no log; hosts naming the same file share it."),
    (r"^LOG-FORMAT$", "The line format: common (the default), combined (which adds the referring page and the "
     "browser) or one of the server's custom formats. Log analysers read both built-in formats."),
    (r"^LOG-ROTATION-TYPE-1PANE-COUNT$", "How many numbered archives size rotation keeps, from "
     "<code>00</code> (the newest) up. The default is 100."),
    (r"^LOG-ROTATION-TYPE-[12]PANE-FILEPREFIX$", "The front part of the archive names, such as "
     "<code>access-</code>. The number or date follows it."),
    (r"^LOG-ROTATION-TYPE-[12]PANE-PATH$", "The folder the archives go to; it must exist. Empty, the server's "
     "folder."),
    (r"^LOG-ROTATION-TYPE-1PANE-SIZEK$", "The size at which the log is archived, in KiB; 10240 is 10 MiB. 0 "
     "never rotates."),
    (r"^LOG-ROTATION-TYPE-2PANE-LOCALTIME$", "Ticked (the default), periods and archive dates follow local time; "
     "unticked, UTC. Servers in several time zones often prefer UTC."),
    (r"^LOG-ROTATION-TYPE-2PANE-PERIOD$", "How often the log is archived: hourly, daily (the default), weekly "
     "(weeks start on Sunday), monthly or yearly. The archive carries the date of the period that ended."),
    (r"^LOG-ROTATION(-TYPE)?$", "How the log is archived so that it does not grow without end: never (the "
     "default), by size or by period. Archives are renamed copies; the log starts afresh."),
    (r"^LOG$", "The host's access log: its file, its format, rotation and the requests left out. Each request "
     "makes one line once its answer is sent."),

    # ---- host: rewriting ----
    (r"^URLREWRITE$", "Rules that change request URLs with regular expressions: internal rewrites, redirections, "
     "error answers. Rules are tried in order; a trace file shows what each did."),
    (r"URLREWRITE-ADVANCED-DEBUGFILE$", "A file that receives a trace of every pass through the rules. Use it "
     "while writing rules and empty it afterwards; empty, nothing is traced."),
    (r"URLREWRITE-ADVANCED-LOGVARS$", "Ticked, the trace lists every request variable before the rules. "
     "Passwords and cookies are written as \"(hidden)\"."),
    (r"URLREWRITE-RULES-ADVANCED-LABEL$", "A name for the rule in the trace, such as \"old blog\". It has no "
     "other effect."),
    (r"URLREWRITE-RULES-CASESENSITIVE$|CONDITIONS-OPERATOR-[A-Z_]+PANE-CASESENSITIVE$", CASE),
    (r"CONDITIONS-OPERATOR-(NOT_)?MATCHPANE-VALUE$", "The regular expression the variable must match (or must "
     "not match), such as <code>^Mozilla</code>. Its captures are <code>%1</code> to <code>%9</code> in the "
     "new URL."),
    (r"CONDITIONS-OPERATOR-N_[A-Z]+PANE-VALUE$|CONDITIONS-OPERATOR-NOT_N_EQPANE-VALUE$", "The number the "
     "variable is compared with, such as 18 for an hour of the day. Both sides are read as numbers."),
    (r"CONDITIONS-OPERATOR-[A-Z_]+PANE-VALUE$", "The text the variable is compared with. Comparisons other than "
     "equality follow alphabetical order."),
    (r"CONDITIONS-OPERATOR$", "How the variable is compared: equal, different, before or after in "
     "alphabetical or numeric order, or matching a regular expression. The rule applies only when every "
     "condition holds."),
    (r"CONDITIONS-VARIABLE$", "The request variable tested, such as <code>HTTP_USER_AGENT</code>, "
     "<code>REMOTE_ADDR</code> or <code>QUERY_STRING</code>. They are the variables scripts receive."),
    (r"URLREWRITE-RULES-CONDITIONS$", "Conditions on request variables that must all hold for the rule to "
     "apply. Without conditions the pattern alone decides."),
    (r"URLREWRITE-RULES-ENABLED$", "Ticked (the default), the rule is tried. Untick it to set a rule aside "
     "without deleting it."),
    (r"REDIRECT-[0-9]PANE-ESCAPE$", "Ticked (the default), characters of the new path that URLs cannot carry "
     "are percent-encoded. Untick it when the replacement is already encoded."),
    (r"REDIRECT-0PANE-NEXTACTION$", "What follows a match: go on with the next rule (the default), stop, or "
     "start the rules again on the new URL. Starting again can loop, so use it with care."),
    (r"REDIRECT-[0-9]PANE-QSA$", "Ticked (the default), the request's query string is appended to the new URL. "
     "Untick it to drop it or to write your own in the replacement."),
    (r"REDIRECT-[0-9]PANE-REPLACEMENT$", "The new URL: <code>$1</code> to <code>$9</code> are the pattern's "
     "captures and <code>%{NAME}</code> a request variable; for example <code>/blog/$1</code>. A result "
     "without a leading <code>/</code> is taken relative to the request's folder."),
    (r"REDIRECT-[0-9]PANE-STATUS$", "The status sent: for a redirection 301 (moved for good) or 302 (the "
     "default, moved for now); for an error answer any error status such as 403 or 410. Browsers remember a "
     "301 for a long time, so test with 302 first."),
    (r"URLREWRITE-RULES-REDIRECT$", "What a match does: rewrite the URL inside the server (the default), "
     "redirect the browser to it, answer with an error status, or close the connection. An internal rewrite "
     "is invisible to the browser."),
    (r"URLREWRITE-RULES-SUBREQUESTS$", "Ticked (the default), the rule also applies to requests the server "
     "makes itself, such as includes and listings. Untick it to rewrite only what clients ask for."),
    (r"URLREWRITE-RULES-TYPE-BASEPANE-BASE$", "The path the rule lives under, such as <code>/shop</code>. The "
     "pattern sees the path below it, and a relative result lands below it too."),
    (r"URLREWRITE-RULES-TYPE-[A-Z]+PANE-PATTERN$", "The regular expression the path must match, such as "
     "<code>^/old/(.*)$</code>. Its parenthesised parts become <code>$1</code>, <code>$2</code> and so on."),
    (r"URLREWRITE-RULES-TYPE$", "Whether the rule sees the whole path (global) or only the part below a base "
     "path. A base path keeps rules for one part of the site short."),
    (r"URLREWRITE-(RULES-)?ADVANCED$", "Settings used while writing rules: the trace file and its content, or "
     "a rule's label. They change nothing for clients."),
    (r"URLREWRITE-RULES$", "The rules, tried in order from the top. Move rows to change the order."),

    # ---- host: compression, proxy, downloads ----
    (r"^COMPRESS$", "Compresses answers with gzip for browsers that accept it, by media type and path. "
     "Text such as HTML, CSS and JavaScript shrinks to a fraction; pictures and archives are already "
     "compressed."),
    (r"COMPRESS-ERRORPAGES$", "Ticked, error answers (400 and above) are compressed too. The default leaves "
     "them as they are."),
    (r"COMPRESS-LEVEL$", "The zlib level, from 1 (fastest) to 9 (smallest); the default is 6. 0 switches "
     "compression off for the host."),
    (r"COMPRESS-MIMES(-TYPE)?$", "The media types that may be compressed, such as <code>text/*</code> or "
     "<code>application/json</code>. Wildcards are allowed."),
    (r"^REVPROXY$", "Forwards some paths of this host to other web servers (upstreams), so that they appear "
     "as part of this site. WebSocket connections are relayed too."),
    (r"REVPROXY-RULES-ADVANCED-CONNECTIONTIMEOUT$", "How long connecting to the upstream may take, in seconds; "
     "the default is 30. A failed connection is answered 502."),
    (r"REVPROXY-RULES-ADVANCED-EXTRAHEADERS-NAME$", "The header's name, such as <code>X-Forwarded-Proto</code>. "
     "It is added to each forwarded request."),
    (r"REVPROXY-RULES-ADVANCED-EXTRAHEADERS-VALUE$", "The header's value, sent as written. It may be empty."),
    (r"REVPROXY-RULES-ADVANCED-EXTRAHEADERS$", "Headers added to every request forwarded by this rule, in "
     "order. Use them to tell the upstream about the original request."),
    (r"REVPROXY-RULES-ADVANCED-FIXCOOKIES$", "Ticked (the default), cookies the upstream sets are rewritten to "
     "this host's domain and path. Without it the browser would not send them back."),
    (r"REVPROXY-RULES-ADVANCED-FIXLOCATIONS$", "Ticked (the default), redirections that point into the "
     "upstream are rewritten to this host. Without it a browser would leave for the upstream's address."),
    (r"REVPROXY-RULES-ADVANCED-PRESERVEHOSTHEADER$", "Ticked, the upstream receives the client's Host header "
     "rather than its own address. Upstreams that serve several sites need it."),
    (r"REVPROXY-RULES-ADVANCED-TIMEOUT$", "How long a read or write with the upstream may wait, in seconds, and "
     "how long an unused upstream connection stays open. The default is 30."),
    (r"REVPROXY-RULES-ADVANCED$", "Settings most rules keep: time-outs, rewriting of cookies and redirections, "
     "and extra headers. The defaults suit an upstream that knows nothing of this host."),
    (r"REVPROXY-RULES-LOCALPATH$", "The path on this host that is forwarded, such as <code>/app</code>; it "
     "covers everything below it. It must begin with <code>/</code>."),
    (r"REVPROXY-RULES-REMOTEIP$", "The upstream server: an IP address or a host name, such as "
     "<code>127.0.0.1</code> or <code>app.internal</code>. A name is looked up when a connection is made."),
    (r"REVPROXY-RULES-REMOTEPATH$", "The path on the upstream that takes the place of the local path, such as "
     "<code>/</code>. With local <code>/app</code> and remote <code>/</code>, <code>/app/x</code> asks the "
     "upstream for <code>/x</code>."),
    (r"REVPROXY-RULES-REMOTEPORT$", "The upstream's port; the default is 80. Use 443 with HTTPS."),
    (r"REVPROXY-RULES-SECURE$", "Ticked, the server speaks HTTPS to the upstream. The default is plain HTTP, "
     "which suits an upstream on the same machine."),
    (r"REVPROXY-RULES$", "The forwarded paths, each with its upstream. A request goes to the first rule, in the "
     "order of the list, whose local path covers it."),
    (r"^RESDNLD$", "Download links that stop working after a while: a script makes a link with a token for a "
     "file, and the link serves the file until it expires. It keeps direct links to your files from being "
     "passed around."),
    (r"RESDNLD-AREAS-BYIPLIMIT$", "Ticked, a link works only for the client address it was made for. The "
     "default lets anyone with the link use it until it expires."),
    (r"RESDNLD-AREAS-REAL$", "The folder whose files the links serve. It is usually outside the documents "
     "folder, so that the files have no other address."),
    (r"RESDNLD-AREAS-SECRET$", "A secret mixed into every token, shared with the script that makes the links. "
     "Choose a long random text and keep it private."),
    (r"RESDNLD-AREAS-TIMEOUT$", "How long a link works, in seconds; the default is 300 (five minutes). After "
     "that the link is answered 410 Gone."),
    (r"RESDNLD-AREAS$", "The download areas, each a virtual path, a folder, a secret and a lifetime. A link "
     "lies below the area's virtual path."),
]

# Anchors that mean something else on one help page.
ON_PAGE = {
    ("hosts.html", "LOG"): "The access log of the new host, relative to the server's folder, for example "
    "<code>log/site.log</code>. Empty, the host keeps no log.",
}

# The help page's own links (index.html is written by hand).
SKIPPED_PAGES = {"index.html"}


def collect(base, login, password, configuration):
    crawl = console_crawl.Crawl(console_crawl.Configuration(configuration))
    crawl.page("/")
    crawl.children(tree.parse(os.path.join(HERE, "..", "console", "ui.xml")).getroot(), "", "root")
    token = base64.b64encode((login + ":" + password).encode()).decode()
    label = re.compile(r'<LABEL[^>]*>([^<]*)</LABEL>&nbsp;<A HREF="/doc/([^"#]*)#([^"]*)"', re.IGNORECASE)
    bar = re.compile(r'<DIV CLASS="wform_help_bar"><A HREF="/doc/([^"#]*)#([^"]*)"', re.IGNORECASE)
    title = re.compile(r"<H2[^>]*>([^<]*)</H2>", re.IGNORECASE)
    found = {}
    for path in crawl.urls:
        status, body = console_crawl.fetch(base, path, token)
        if status != 200:
            continue
        heading = title.search(body)
        for page, anchor in bar.findall(body):
            name = html.unescape(heading.group(1)) if heading else anchor
            found.setdefault((page, anchor), (0, re.sub(r" - (Add|Edit).*$", "", name)))
        for caption, page, anchor in label.findall(body):
            found.setdefault((page, anchor), (1, html.unescape(caption)))
    return found


def text_of(page, anchor):
    if (page, anchor) in ON_PAGE:
        return ON_PAGE[(page, anchor)]
    key = anchor.replace("$", "")
    for pattern, text in TEXTS:
        if re.search(pattern, key):
            return text
    raise SystemExit("no text covers the anchor " + anchor)


def write(found):
    by_page = {}
    for (page, anchor), (level, caption) in found.items():
        if page not in SKIPPED_PAGES and anchor:
            by_page.setdefault(page, []).append((anchor, level, caption))
    for page, (title, intro) in PAGES.items():
        lines = ['<!DOCTYPE html>', '<html><head><meta charset="utf-8"><title>%s</title>' % title,
                 '<link rel="stylesheet" href="help.css"></head>', '<body>', '<h1>%s</h1>' % title,
                 '<p>%s</p>' % intro]
        for anchor, level, caption in sorted(by_page.get(page, [])):
            tag = "h2" if level == 0 or "-" not in anchor.strip("$") else "h3"
            lines.append('<%s id="%s">%s</%s>' % (tag, html.escape(anchor), html.escape(caption), tag))
            lines.append("<p>%s</p>" % text_of(page, anchor))
        lines.append("</body></html>")
        with open(os.path.join(HELP, page), "w") as out:
            out.write("\n".join(lines) + "\n")


def main():
    base, login, password = sys.argv[1:4]
    write(collect(base, login, password, sys.argv[4] if len(sys.argv) > 4 else None))


if __name__ == "__main__":
    main()
