// Scripts run by the real program: shell, perl and php-cgi scripts through
// the CGI gateway, with request bodies, their own status and redirections,
// time-outs, a missing interpreter, their standard error, X-Sendfile and
// PATH_INFO. One server serves every check of a test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::expect_pages;
using vorna_e2e::fetch;
using vorna_e2e::header;
using vorna_e2e::shell;

// make_site() writes the scripts, configure() the host that runs them, and serve() calls both in
// order and starts the server. The scripts and the expectations in the tests belong together: a
// changed output line or sleep has to be changed in both places.
class cgi_site : public vorna_e2e::server_test {
 protected:
  // Writes a file and makes it executable. Files written with put() alone stay without that right
  // and run only through an interpreter chosen by their extension, or not at all.
  void script(const std::string& name, const std::string& text) {
    put(name, text);
    ASSERT_EQ(chmod(path(name).c_str(), 0755), 0);
  }

  void make_site() {
    // "private" and "log" lie beside htdocs, so no URL leads to them directly; the first is the
    // root for X-Sendfile, the second takes the CGI error file.
    for (const char* folder : {"htdocs", "htdocs/cgi-bin", "htdocs/xs", "htdocs/fcgi", "private", "private/docs", "log"})
      ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    put("htdocs/hello.txt", "static hello\n");
    put("private/docs/a.pdf", "%PDF pretend\n");
    put("private/a.bin", "binary bytes\n");
    // The link lies inside the X-Sendfile root but its target does not, so checking the name alone
    // would let it through.
    ASSERT_EQ(symlink("/etc/hostname", path("private/outside").c_str()), 0);
    // Echoes what the server handed over, so one script shows the split of a URL into query,
    // PATH_INFO and arguments.
    script("htdocs/cgi-bin/hello.sh",
           "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
           "printf 'hello query=%s info=%s args=%s method=%s\\n' \"$QUERY_STRING\" \"$PATH_INFO\" \"$*\" "
           "\"$REQUEST_METHOD\"\n");
    // The reason is deliberately not the usual one for 404, and the extra header shows that the
    // script's other headers are passed on.
    script("htdocs/cgi-bin/status.sh", "#!/bin/sh\nprintf 'Status: 404 Not here\\nX-Mine: 1\\n\\nscript page'\n");
    script("htdocs/cgi-bin/away.sh", "#!/bin/sh\nprintf 'Location: http://elsewhere.invalid/x\\n\\n'\n");
    script("htdocs/cgi-bin/local.sh", "#!/bin/sh\nprintf 'Location: /hello.txt\\n\\n'\n");
    // Bodies at odds with their heads, and a head past every bound.
    script("htdocs/cgi-bin/longer.sh",
           "#!/bin/sh\nprintf 'Content-Length: 5\\n\\nhelloHTTP/1.1 200 OK\\r\\nContent-Length: 8\\r\\n\\r\\ninjected'\n");
    // Promises ten bytes and sends five.
    script("htdocs/cgi-bin/shorter.sh", "#!/bin/sh\nprintf 'Content-Length: 10\\n\\nhello'\n");
    // The head and the first bytes go out before the sleep, which outlasts the time-out of 3
    // seconds, so the answer has already begun when the script is stopped.
    script("htdocs/cgi-bin/stall.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\npartial-'\nsleep 10\n");
    // 3000 lines of 7 bytes make a head of 21000 bytes before the empty line that ends it.
    script("htdocs/cgi-bin/bighead.sh",
           "#!/bin/sh\ni=0\nwhile [ $i -lt 3000 ]; do echo 'X-A: b'; i=$((i+1)); done\nprintf '\\nbody'\n");
    script("htdocs/cgi-bin/self.sh", "#!/bin/sh\nprintf 'Location: /cgi-bin/self.sh\\n\\n'\n");
    // Prints nothing before its sleep, unlike stall.sh, so the server can still send an error
    // status of its own.
    script("htdocs/cgi-bin/slow.sh", "#!/bin/sh\nsleep 10\nprintf 'Status: 200\\n\\nlate'\n");
    script("htdocs/cgi-bin/warn.sh", "#!/bin/sh\necho 'warning from the script' >&2\nprintf 'Status: 200\\n\\nok'\n");
    // Begins with a status line of its own where the other scripts send CGI headers.
    script("htdocs/cgi-bin/nph.sh", "#!/bin/sh\nprintf 'HTTP/1.0 200 OK\\r\\nX-Nph: yes\\r\\n\\r\\nraw answer'\n");
    // Reads until CONTENT_LENGTH bytes have come, since one read may return fewer, and stops early
    // if the input ends. Printing length and digest shows a lost or changed byte without sending
    // the whole body back.
    put("htdocs/cgi-bin/body.pl",
        "use Digest::MD5 qw(md5_hex);\nbinmode STDIN;\nmy $n = $ENV{CONTENT_LENGTH} || 0;\nmy $data = '';\n"
        "while (length($data) < $n) { my $got = read(STDIN, $data, $n - length($data), length($data)); last unless $got; }\n"
        "print \"Content-Type: text/plain\\n\\n\", length($data), ' ', md5_hex($data), \"\\n\";\n");
    // Prints method, length and digest of the body, and the parameter "a", or "-" when the query
    // has none.
    put("htdocs/cgi-bin/page.php",
        "<?php header('X-Php: yes'); $in = file_get_contents('php://input');\n"
        "echo $_SERVER['REQUEST_METHOD'], ' ', strlen($in), ' ', md5($in), ' ', $_GET['a'] ?? '-', \"\\n\";\n");
    put("htdocs/cgi-bin/gone.php", "<?php http_response_code(410); echo 'gone';\n");
    // Its extension belongs to an interpreter that does not exist, so the text is never read as a
    // program.
    put("htdocs/cgi-bin/data.miss", "never run\n");
    // Neither executable nor of an extension with an interpreter, though it lies in the script
    // folder.
    put("htdocs/cgi-bin/readme.txt", "read me\n");
    put("htdocs/cgi-bin/index.html", "the scripts\n");
    // Started as a FastCGI application it becomes php-cgi, which reads the
    // file as PHP and skips its first line.
    script("htdocs/fcgi/app.sh", "#!/bin/sh\nexec /usr/bin/php-cgi\n<?php echo 'ran as FastCGI';\n");
    // Serves as the interpreter for the extension "app". It reports the script name it gets as
    // first argument, which shows what the server passes on when the file itself is missing.
    script("front.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nfront info=%s script=%s\\n' \"$PATH_INFO\" \"$1\"\n");
    // Cuts "f=" from the query and passes the rest on still percent-encoded, so decoding a name
    // such as docs%2Fa.pdf is left to the server. The text "script body" must not reach the
    // client, as the named file takes its place.
    script("htdocs/xs/send.sh",
           "#!/bin/sh\nprintf 'Content-Type: application/pdf\\nX-Sendfile: %s\\n\\nscript body' \"${QUERY_STRING#f=}\"\n");
  }

  // With `secure`, the host serves TLS (and HTTP/2) only, as "localhost",
  // with a self-signed certificate.
  void configure(bool secure = false) {
    // The port is kept for serve() and url(). A secure host gets no plain port at all, so the one
    // number serves either kind of host.
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    std::string listen = secure ? "<secureport>" + std::to_string(port_) +
                                      "</secureport><names><name>localhost</name></names><certificate>site</certificate>"
                                : "<port>" + std::to_string(port_) + "</port>";
    std::string certificates =
        secure ? "<certificates><certs><cert><name>site</name><file>00000c01.crt</file><pkey>site-key</pkey></cert>"
                 "</certs><pkeys><pkey><name>site-key</name><file>00000c01.key</file></pkey></pkeys></certificates>"
               : "";
    // The time-out of 3 seconds is what the scripts that sleep for 10 run into. REDIRECT_STATUS is
    // set because php-cgi may refuse to run without it. The check for an existing file is switched
    // off for the extension "app" alone, so a missing .app name still reaches front.sh while a
    // missing name elsewhere does not.
    write_configuration(
        "<version>2.16.4</version><console><port>0</port></console><server><host><path>htdocs/</path>" + listen +
        "<bindip>127.0.0.1</bindip><running>yes</running><indexes><index>index.html</index></indexes>"
        "<scripting><enabled>yes</enabled><cgi><timeout>3</timeout><errorfile>log/cgi.log</errorfile></cgi>"
        "<paths><path><vpath>/cgi-bin</vpath></path><path><vpath>/fcgi</vpath><type>2</type></path>"
        "<path><vpath>/xs</vpath><xsendfile>yes</xsendfile><xsendfilepath>private/</xsendfilepath></path></paths>"
        "<environment><var><name>REDIRECT_STATUS</name><value>200</value></var></environment><interpreters>"
        "<interpreter><file>/usr/bin/perl</file><ext>pl</ext></interpreter>"
        "<interpreter><file>/usr/bin/php-cgi</file><type>1</type><ext>php</ext></interpreter>"
        "<interpreter><file>/nonexistent/interpreter</file><ext>miss</ext></interpreter>"
        "<interpreter><file>" +
        path("front.sh") +
        "</file><checkexists>no</checkexists><ext>app</ext></interpreter>"
        "</interpreters></scripting></host></server>" +
        certificates);
  }

  // The file names must be the ones configure() writes into the certificate section, and this has
  // to run before the server starts.
  void make_certificate() {
    ASSERT_EQ(mkdir(path("kcstore").c_str(), 0700), 0);
    shell("cd '" + path("kcstore") +
          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout 00000c01.key "
          "-out 00000c01.crt -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost");
    ASSERT_TRUE(exists("kcstore/00000c01.crt"));
  }

  // The server starts last, because its configuration names the scripts, the log folder and the
  // certificate made by the steps before.
  void serve(bool secure = false) {
    make_site();
    if (secure) make_certificate();
    configure(secure);
    start();
    ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  }

  // Plain HTTP only; the test over TLS builds its own base address with the name in the
  // certificate.
  std::string url(const std::string& where) const { return "http://127.0.0.1:" + std::to_string(port_) + where; }

  uint16_t port_ = 0;
};

TEST_F(cgi_site, shell_perl_and_php_scripts_answer_with_their_heads_and_bodies) {
  serve();
  auto at = [&](const std::string& where) { return url(where); };
  // Each row holds a label, the path, extra curl options, the status, the body, and a header with
  // its value, or null where no header is checked. "one+two" has no "=", so it is split at the
  // plus into two arguments; "-x+y" begins with a dash and must reach the script as a query only.
  // For app.sh, php-cgi drops the "#!" line, prints the exec line as plain text and runs the PHP
  // part.
  expect_pages(root_, at,
               {
                   {"a shell script", "/cgi-bin/hello.sh", "", 200,
                    "hello query= info= args= method=GET\n", "Content-Type", "text/plain"},
                   {"query words become arguments", "/cgi-bin/hello.sh?one+two", "", 200,
                    "hello query=one+two info= args=one two method=GET\n", nullptr, ""},
                   {"a query that could be an option is no argument", "/cgi-bin/hello.sh?-x+y", "", 200,
                    "hello query=-x+y info= args= method=GET\n", nullptr, ""},
                   {"PATH_INFO behind the script", "/cgi-bin/hello.sh/more/info", "", 200,
                    "hello query= info=/more/info args= method=GET\n", nullptr, ""},
                   {"Status: sets the status, the reason is the server's", "/cgi-bin/status.sh", "", 404,
                    "script page", "X-Mine", "1"},
                   {"Location: elsewhere is 302", "/cgi-bin/away.sh", "", 302, "", "Location",
                    "http://elsewhere.invalid/x"},
                   {"Location: a local path is followed inside the server", "/cgi-bin/local.sh", "", 200,
                    "static hello\n", nullptr, ""},
                   {"php-cgi in CGI mode", "/cgi-bin/page.php?a=b", "", 200,
                    "GET 0 d41d8cd98f00b204e9800998ecf8427e b\n", "X-Php", "yes"},
                   {"php-cgi's own status", "/cgi-bin/gone.php", "", 410, "gone", nullptr, ""},
                   {"a missing interpreter", "/cgi-bin/data.miss", "", 503, "", nullptr, ""},
                   {"a file that may not run is served as it is", "/cgi-bin/readme.txt", "", 200, "read me\n",
                    nullptr, ""},
                   {"a script that writes its own head", "/cgi-bin/nph.sh", "", 200, "raw answer", "X-Nph", "yes"},
                   // Once run as programs: 503 "Execve error", and on a FastCGI path a thread held while
                   // local applications were started for it again and again.
                   {"a folder of scripts serves its index file", "/cgi-bin/", "", 200, "the scripts\n", nullptr, ""},
                   {"a folder on a FastCGI path is refused as any folder", "/fcgi/", "", 403, "", nullptr, ""},
                   {"an executable on a FastCGI path is a FastCGI application", "/fcgi/app.sh", "", 200,
                    "exec /usr/bin/php-cgi\nran as FastCGI", nullptr, ""},
                   {"an unchecked interpreter takes a missing file with its PATH_INFO", "/cgi-bin/none.app/a/b", "",
                    200, "front info=/a/b script=none.app\n", nullptr, ""},
               });
  std::string log = content("log/cgi.log");
  EXPECT_NE(log.find("Execve error - No such file or directory"), std::string::npos) << log;
  // The whole record is matched with its tabs, which ties the failure to the command line tried
  // and to the request that caused it.
  EXPECT_NE(log.find("\tCGI: [/nonexistent/interpreter data.miss ]\tURI: /cgi-bin/data.miss\t"), std::string::npos)
      << log;
  EXPECT_EQ(stop(), 0);
}

TEST_F(cgi_site, request_bodies_reach_the_scripts_whole) {
  serve();
  std::string body;
  // Numbered lines make every part of the body different, so a lost, repeated or swapped block
  // changes the digest. The loop stops at the first full line that reaches 150000 bytes.
  for (int i = 0; body.size() < 150000; ++i) body += "line " + std::to_string(i) + " of the posted body\n";
  put("body.txt", body);
  std::string sum = shell("md5sum < '" + path("body.txt") + "' | cut -d' ' -f1");
  // Drops the line end that cut prints, so the digest can stand in the middle of an expected line.
  sum.pop_back();
  std::string size = std::to_string(body.size());
  // With chunked encoding the client names no length, yet body.pl reads just as many bytes as
  // CONTENT_LENGTH says; the full count in its answer shows that the server worked the length out
  // for the script.
  for (const char* version : {"--http1.1", "--http1.0", "--http1.1 -H 'Transfer-Encoding: chunked'"}) {
    SCOPED_TRACE(version);
    // The empty Expect header stops curl from asking for "100 Continue" before a large body, and
    // --data-binary keeps the line ends that plain --data would remove.
    std::string post = std::string(version) + " -H 'Expect:' --data-binary @" + path("body.txt");
    vorna_e2e::reply perl = fetch(root_, url("/cgi-bin/body.pl"), post);
    EXPECT_EQ(perl.status, 200);
    EXPECT_EQ(perl.body, size + " " + sum + "\n");
    vorna_e2e::reply php = fetch(root_, url("/cgi-bin/page.php"), post);
    EXPECT_EQ(php.status, 200);
    EXPECT_EQ(php.body, "POST " + size + " " + sum + " -\n");
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(cgi_site, slow_scripts_time_out_and_standard_error_is_logged) {
  serve();
  vorna_e2e::reply slow = fetch(root_, url("/cgi-bin/slow.sh"));
  // The script had sent nothing when its 3 seconds were over, so the client gets a full error
  // answer and not a cut one.
  EXPECT_EQ(slow.status, 500);
  vorna_e2e::reply warn = fetch(root_, url("/cgi-bin/warn.sh"));
  EXPECT_EQ(warn.status, 200);
  // The exact match also shows that nothing from standard error got into the answer.
  EXPECT_EQ(warn.body, "ok");
  std::string log = content("log/cgi.log");
  EXPECT_NE(log.find("URI: /cgi-bin/slow.sh\tBroken pipe\n"), std::string::npos) << log;
  EXPECT_NE(log.find("warning from the script\n"), std::string::npos) << log;
  // The timed-out script was stopped and collected: the server has no
  // child left, not even a zombie.
  EXPECT_TRUE(eventually([&] { return shell("pgrep -P " + std::to_string(pid()) + " || true").empty(); }));
  EXPECT_EQ(stop(), 0);
}

// A host as the console's new-host defaults make it: php-cgi as a PHP-style
// interpreter, no environment and no CGI error file. php-cgi's
// force-redirect check passes, and a failure lands in the server's output.
TEST_F(cgi_site, php_runs_and_failures_are_logged_without_host_settings) {
  // serve() is not used here, as its configuration sets the environment variable and the error
  // file this case has to do without.
  make_site();
  port_ = vorna_e2e::free_port();
  ASSERT_NE(port_, 0);
  write_configuration("<version>2.16.4</version><console><port>0</port></console><server><host><path>htdocs/</path>"
                      "<port>" + std::to_string(port_) + "</port><bindip>127.0.0.1</bindip><running>yes</running>"
                      "<scripting><enabled>yes</enabled><paths><path><vpath>/cgi-bin</vpath></path></paths>"
                      "<interpreters><interpreter><file>/usr/bin/php-cgi</file><type>1</type><ext>php</ext>"
                      "</interpreter><interpreter><file>/nonexistent/interpreter</file><ext>miss</ext></interpreter>"
                      "</interpreters></scripting></host></server>");
  start();
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  vorna_e2e::reply php = fetch(root_, url("/cgi-bin/gone.php"));
  EXPECT_EQ(php.status, 410) << php.body;
  EXPECT_EQ(php.body, "gone");
  put("htdocs/cgi-bin/x.miss", "");
  EXPECT_EQ(fetch(root_, url("/cgi-bin/x.miss")).status, 503);
  // With no error file set, the record has to show up in the server's own output, which is polled
  // until it does.
  EXPECT_TRUE(eventually([&] { return server_output().find("URI: /cgi-bin/x.miss") != std::string::npos; }))
      << server_output();
  EXPECT_EQ(stop(), 0);
}

// Followed inside the server again and again (a script started at each
// level), it once overflowed the thread's stack and took the process down.
TEST_F(cgi_site, a_local_location_that_names_the_script_itself_ends_as_a_redirect) {
  serve();
  // curl is not told to follow redirects, so it reports the answer it gets first; the printed
  // target is the absolute form of the Location. The long limit leaves time for a script started
  // at each level inside the server.
  std::string got = shell("curl -sS --max-time 200 -o /dev/null -w '%{http_code} %{redirect_url}' " +
                          url("/cgi-bin/self.sh"));
  EXPECT_EQ(got, "302 " + url("/cgi-bin/self.sh"));
  EXPECT_TRUE(alive());
  EXPECT_EQ(stop(), 0);
}

TEST_F(cgi_site, a_script_body_keeps_to_its_head_and_a_cut_one_is_never_whole) {
  serve();
  // Bytes past the length once reached the client's connection, whose next
  // request then took them for its answer.
  std::string kept = vorna_e2e::raw_exchange(
      port_, "GET /cgi-bin/longer.sh HTTP/1.1\r\nHost: a\r\n\r\n"
             "GET /hello.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Both requests go out on one connection. longer.sh names 5 bytes but goes on with a complete
  // forged answer whose body is "injected", so this word must be missing.
  EXPECT_EQ(kept.find("injected"), std::string::npos) << kept;
  // The next status line has to follow "hello" at once. The forged answer starts with the same
  // line, so this check counts only together with the missing "injected" above and the static
  // file's text below.
  EXPECT_NE(kept.find("\r\n\r\nhelloHTTP/1.1 200 OK\r\n"), std::string::npos) << kept << content("log/cgi.log");
  EXPECT_NE(kept.find("static hello\n"), std::string::npos) << kept;
  // Short of its length, or stalled past the time-out (3 s) after its head:
  // curl reports the transfer cut, not a whole answer.
  for (const char* cut : {"/cgi-bin/shorter.sh", "/cgi-bin/stall.sh"}) {
    // -s hides the progress display and -S keeps the error message, in which code 18 means that
    // the transfer ended before the whole body came.
    std::string got = shell("curl -sS --max-time 20 -o /dev/null " + url(cut));
    EXPECT_NE(got.find("curl: (18)"), std::string::npos) << cut << ": " << got;
  }
  // The head of 21000 bytes is refused as a bad answer from the script, and the server must still
  // be alive afterwards.
  EXPECT_EQ(fetch(root_, url("/cgi-bin/bighead.sh")).status, 502);
  EXPECT_TRUE(alive());
  EXPECT_EQ(stop(), 0);
}

TEST_F(cgi_site, x_sendfile_sends_files_below_its_root_only) {
  serve();
  auto at = [&](const std::string& where) { return url(where); };
  // The refusals differ by cause: a name that climbs out with ".." is 500, a link whose target
  // lies outside and a folder are 403, a missing file is 404. The range row shows that the file is
  // served like a static one: bytes 0 to 5 of "binary bytes" are "binary".
  expect_pages(root_, at,
               {
                   {"an encoded name", "/xs/send.sh?f=docs%2Fa.pdf", "", 200, "%PDF pretend\n", "Content-Type",
                    "application/pdf"},
                   {"the script's type stays", "/xs/send.sh?f=a.bin", "", 200, "binary bytes\n", "Content-Type",
                    "application/pdf"},
                   {"a range of the file", "/xs/send.sh?f=a.bin", "-r 0-5", 206, "binary", nullptr, ""},
                   {"climbing above the root", "/xs/send.sh?f=../../etc/passwd", "", 500, "", nullptr, ""},
                   {"a link that leads out of the root", "/xs/send.sh?f=outside", "", 403, "", nullptr, ""},
                   {"a missing file", "/xs/send.sh?f=none.pdf", "", 404, "", nullptr, ""},
                   {"a folder", "/xs/send.sh?f=docs", "", 403, "", nullptr, ""},
               });
  vorna_e2e::reply passed = fetch(root_, url("/cgi-bin/hello.sh"));
  EXPECT_EQ(header(passed, "X-Sendfile"), "");
  EXPECT_EQ(stop(), 0);
}

// An HTTP/2 stream carries a script's answer like any other; a script that
// writes its own HTTP/1.x head cannot be carried, and the client is told to
// ask again over HTTP/1.1.
TEST_F(cgi_site, over_http2_scripts_answer_and_a_script_head_asks_for_http11) {
  // The host now listens with TLS only, so the requests use https with the name localhost; -k lets
  // curl accept the self-signed certificate.
  serve(true);
  const std::string base = "https://localhost:" + std::to_string(port_);
  std::string body(20000, 'z');
  put("body.txt", body);
  struct check {
    const char* what;
    std::string command;
    std::string expected;
  };
  // Each expected text is searched for anywhere in the output. curl appends the protocol version
  // after the body, so "version 2" directly behind it shows that HTTP/2 carried the answer, and
  // "version 1" that curl asked again. The digest printed by the shell keeps its line end, which
  // matches the one body.pl prints. For stall.sh the head has already gone out, so a reset is the
  // way left to mark the body as cut.
  const check checks[] = {
      {"a script over HTTP/2", "curl -sS -k --http2 -w ' version %{http_version}' " + base + "/cgi-bin/hello.sh",
       "hello query= info= args= method=GET\n version 2"},
      {"a body over HTTP/2",
       "curl -sS -k --http2 --data-binary @" + path("body.txt") + " " + base + "/cgi-bin/body.pl",
       "20000 " + shell("printf '%s' '" + body + "' | md5sum | cut -d' ' -f1")},
      {"the stream is reset with HTTP_1_1_REQUIRED", "nghttp -nv " + base + "/cgi-bin/nph.sh",
       "error_code=HTTP_1_1_REQUIRED"},
      {"a body cut by the time-out resets the stream", "nghttp -nv " + base + "/cgi-bin/stall.sh",
       "error_code=INTERNAL_ERROR"},
      {"curl asks again over HTTP/1.1", "curl -sS -k --http2 -w ' version %{http_version}' " + base + "/cgi-bin/nph.sh",
       "raw answer version 1"},
  };
  for (const check& c : checks) {
    SCOPED_TRACE(c.what);
    // The limit of 60 seconds is far above the script time-out and only ends a client that would
    // otherwise wait for good.
    std::string output = shell("timeout 60 " + c.command);
    EXPECT_NE(output.find(c.expected), std::string::npos) << c.expected << "\n" << output;
  }
  EXPECT_EQ(stop(), 0);
}

}  // namespace
