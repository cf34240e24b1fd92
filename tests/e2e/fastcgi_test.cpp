// PHP through the FastCGI gateway of the real program, with php-cgi as the
// application: remote php-cgi processes over TCP and a Unix-domain socket,
// and pools of php-cgi processes the server starts itself, with bodies,
// statuses, redirections, STDERR, parameter blocks over 64 KiB, time-outs,
// a killed process, process limits, pre-started processes, php-cgi's own
// recycling and the stop that leaves no process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using vorna_e2e::eventually;
using vorna_e2e::fetch;
using vorna_e2e::header;
using vorna_e2e::shell;

constexpr const char* php_cgi = "/usr/bin/php-cgi";
const std::string empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> pids;
  std::istringstream list(shell("pgrep -P " + std::to_string(parent) + " || true"));
  for (pid_t pid; list >> pid;) pids.push_back(pid);
  return pids;
}

bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

std::string body_of(const std::string& output) { return output.substr(0, output.rfind(' ')); }
int status_of(const std::string& output) { return std::atoi(output.substr(output.rfind(' ') + 1).c_str()); }

class fastcgi_site : public vorna_e2e::server_test {
 protected:
  void TearDown() override {
    for (pid_t pid : applications_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    server_test::TearDown();
  }

  // The same scripts under every extension the test's interpreters take.
  void make_site(const std::vector<std::string>& extensions) {
    for (const char* folder : {"htdocs", "log"}) ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    put("htdocs/hello.txt", "static hello\n");
    const std::pair<const char*, const char*> scripts[] = {
        {"info", "<?php header('X-Php: yes'); $in = file_get_contents('php://input');\n"
                 "echo $_SERVER['REQUEST_METHOD'], ' ', strlen($in), ' ', md5($in), ' ', $_GET['a'] ?? '-', \"\\n\";\n"},
        {"status", "<?php header('Status: 404 Not here'); echo 'missing';\n"},
        {"away", "<?php header('Location: /hello.txt');\n"},
        {"warn", "<?php error_log('warning through STDERR'); file_put_contents('php://stderr', \"written to fd 2\\n\");"
                 " echo 'warned';\n"},
        {"big", "<?php echo strlen($_SERVER['HTTP_COOKIE']), ' ', strlen($_SERVER['HTTP_X_BIG']), ' ',"
                " strlen($_SERVER['ALL_HTTP']) > 50000 ? 'all' : 'short';\n"},
        {"slow", "<?php sleep(3); echo 'late';\n"},
        {"pause", "<?php usleep(800000); echo getmypid();\n"},
        {"pid", "<?php echo getmypid();\n"},
        {"secret", "<?php echo $_SERVER['VORNA_TEST_SECRET'] ?? 'unset', ' ', $_SERVER['SERVER_PROTOCOL'];\n"},
        {"stall", "<?php while (ob_get_level()) ob_end_flush(); echo 'partial-'; flush(); sleep(10); echo 'late';\n"},
        {"longer", "<?php header('Content-Length: 5');"
                   " echo \"helloHTTP/1.1 200 OK\\r\\nContent-Length: 8\\r\\n\\r\\ninjected\";\n"},
        {"shorter", "<?php header('Content-Length: 10'); echo 'hello';\n"},
        {"bighead", "<?php for ($i = 0; $i < 3000; ++$i) header(\"X-A$i: b\"); echo 'body';\n"},
    };
    for (const std::string& extension : extensions)
      for (const auto& [name, text] : scripts) put("htdocs/" + std::string(name) + "." + extension, text);
  }

  // One host per entry: its port and what goes inside its "scripting".
  void serve(const std::vector<std::string>& scriptings) {
    std::string hosts;
    for (const std::string& scripting : scriptings) {
      uint16_t port = vorna_e2e::free_port();
      ASSERT_NE(port, 0);
      ports_.push_back(port);
      hosts += "<host><path>htdocs/</path><port>" + std::to_string(port) +
               "</port><bindip>127.0.0.1</bindip><running>yes</running><scripting><enabled>yes</enabled>" + scripting +
               "</scripting></host>";
    }
    write_configuration(
        "<version>2.16.4</version><console><port>0</port></console><server><parameters>"
        "<maxrequestlinelength>65535</maxrequestlinelength></parameters>" +
        hosts + "</server>");
    start();
    for (uint16_t port : ports_)
      ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port); })) << server_output();
  }

  std::string url(const std::string& where, size_t host = 0) const {
    return "http://127.0.0.1:" + std::to_string(ports_[host]) + where;
  }

  // One curl run: its body, a blank and the status (no files, so that
  // several may run at once).
  std::string get(const std::string& where, size_t host = 0, const std::string& extra = "") const {
    return shell("curl -sS --max-time 20 -w ' %{http_code}' " + extra + " '" + url(where, host) + "'");
  }

  // php-cgi listening by itself, as a remote application.
  void start_application(const std::string& address) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setpgid(0, 0);
      execl(php_cgi, php_cgi, "-b", address.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    applications_.push_back(pid);
  }

  // The common checks of one kind of application, scripts of the extension.
  void expect_php_answers(const std::string& extension, size_t host = 0) {
    SCOPED_TRACE(extension);
    std::string body(20000, 'p');
    put("body.txt", body);
    const std::string sum = shell("md5sum < '" + path("body.txt") + "' | cut -d' ' -f1").substr(0, 32);
    vorna_e2e::reply info = fetch(root_, url("/info." + extension + "?a=b", host));
    EXPECT_EQ(info.status, 200) << info.headers;
    EXPECT_EQ(info.body, "GET 0 " + empty_md5 + " b\n");
    EXPECT_EQ(header(info, "X-Php"), "yes");
    for (const char* coding : {"", "-H 'Transfer-Encoding: chunked'"}) {
      vorna_e2e::reply post =
          fetch(root_, url("/info." + extension, host), std::string(coding) + " -H 'Expect:' --data-binary @" + path("body.txt"));
      EXPECT_EQ(post.status, 200) << coding;
      EXPECT_EQ(post.body, "POST 20000 " + sum + " -\n") << coding;
    }
    vorna_e2e::reply missing = fetch(root_, url("/status." + extension, host));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "missing");
    // The application's local redirection reaches the browser.
    vorna_e2e::reply away = fetch(root_, url("/away." + extension, host));
    EXPECT_EQ(away.status, 302);
    EXPECT_EQ(header(away, "Location"), "/hello.txt");
    EXPECT_EQ(away.body.find("static hello"), std::string::npos);
  }

  // Stops the server: every php-cgi it started has gone with it.
  void expect_stop_leaves_no_process() {
    std::vector<pid_t> started = children_of(pid());
    EXPECT_EQ(stop(), 0);
    for (pid_t child : started) EXPECT_TRUE(eventually([&] { return !process_exists(child); })) << child;
  }

  std::vector<uint16_t> ports_;
  std::vector<pid_t> applications_;
};

TEST_F(fastcgi_site, remote_php_cgi_over_tcp_and_over_a_unix_socket) {
  make_site({"php", "uphp"});
  uint16_t port = vorna_e2e::free_port();
  ASSERT_NE(port, 0);
  // php-cgi binds the port itself: the test's reservation must let go.
  std::string socket_path = path("php.sock");
  start_application("127.0.0.1:" + std::to_string(port));
  start_application(socket_path);
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(port) && exists("php.sock"); }));
  // The server's own environment: an application on another machine must
  // not learn it (these two were started without it).
  setenv("VORNA_TEST_SECRET", "from the server", 1);
  serve({"<fastcgi><errorfile>log/fastcgi.log</errorfile></fastcgi><interpreters>"
         "<interpreter><interface>4</interface><addr>127.0.0.1</addr><port>" +
         std::to_string(port) +
         "</port><type>1</type><ext>php</ext><updatepaths>yes</updatepaths></interpreter>"
         "<interpreter><interface>3</interface><pipe>" +
         socket_path + "</pipe><type>1</type><ext>uphp</ext><updatepaths>yes</updatepaths></interpreter>"
                       "</interpreters>"});
  unsetenv("VORNA_TEST_SECRET");
  expect_php_answers("php");
  expect_php_answers("uphp");
  for (const char* extension : {"php", "uphp"})
    EXPECT_EQ(fetch(root_, url(std::string("/secret.") + extension)).body, "unset HTTP/1.1") << extension;
  EXPECT_EQ(stop(), 0);
  // Remote applications are not the server's to stop.
  for (pid_t application : applications_) EXPECT_TRUE(process_exists(application));
}

TEST_F(fastcgi_site, local_pools_on_unix_sockets_and_ports) {
  make_site({"php", "tphp"});
  serve({"<fastcgi><errorfile>log/fastcgi.log</errorfile><debuglevel>2</debuglevel></fastcgi><interpreters>"
         "<interpreter><file>/usr/bin/php-cgi</file><interface>1</interface><type>1</type><ext>php</ext>"
         "<updatepaths>yes</updatepaths></interpreter>"
         "<interpreter><file>/usr/bin/php-cgi</file><interface>2</interface><type>1</type><ext>tphp</ext>"
         "<updatepaths>yes</updatepaths></interpreter></interpreters>"});
  expect_php_answers("php");
  expect_php_answers("tphp");

  // A parameter block far over 64 KiB: the cookie and the header come back
  // in ALL_HTTP and ALL_RAW too.
  std::string cookie = "Cookie: c=" + std::string(25000, 'c');
  std::string big = "X-Big: " + std::string(25000, 'b');
  EXPECT_EQ(get("/big.php", 0, "-H '" + cookie + "' -H '" + big + "'"), "25002 25000 all 200");

  vorna_e2e::reply warned = fetch(root_, url("/warn.php"));
  EXPECT_EQ(warned.body, "warned");
  std::string log = content("log/fastcgi.log");
  EXPECT_NE(log.find("warning through STDERR"), std::string::npos) << "STDERR records";
  EXPECT_NE(log.find("written to fd 2\n"), std::string::npos) << "the process's standard error";
  EXPECT_NE(log.find("process_start(cmdline=\"/usr/bin/php-cgi \") = OK"), std::string::npos);
  EXPECT_NE(log.find("server_bind() = {port="), std::string::npos);

  // The Unix-domain sockets lie in a folder only the server's account may
  // enter, which goes with the server.
  size_t at = log.find("server_bind() = {pipe=\"");
  ASSERT_NE(at, std::string::npos) << log;
  std::string socket_path = log.substr(at + 23, log.find('"', at + 23) - at - 23);
  std::string folder = socket_path.substr(0, socket_path.rfind('/'));
  struct stat status {};
  ASSERT_EQ(lstat(folder.c_str(), &status), 0) << folder;
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(access(socket_path.c_str(), F_OK), 0) << socket_path;
  expect_stop_leaves_no_process();
  EXPECT_NE(access(folder.c_str(), F_OK), 0) << folder;
}

TEST_F(fastcgi_site, slow_and_killed_applications_end_their_requests) {
  make_site({"php"});
  // With a process limit, each host keeps to processes made with its own
  // settings (the same command line would otherwise share them).
  const std::string interpreters =
      "<interpreters><interpreter><file>/usr/bin/php-cgi</file><interface>1</interface><type>1</type>"
      "<ext>php</ext><maxprocesses>4</maxprocesses><updatepaths>yes</updatepaths></interpreter></interpreters>";
  serve({"<fastcgi><errorfile>log/fastcgi.log</errorfile><debuglevel>1</debuglevel><iotimeout>1</iotimeout>"
         "</fastcgi>" + interpreters,
         interpreters});
  std::string first = get("/pid.php", 1);
  ASSERT_EQ(status_of(first), 200) << first;

  // kill -9 of php-cgi while it runs a script: the request ends then, long
  // before the I/O time-out (30 s).
  auto started = std::chrono::steady_clock::now();
  std::string killed;
  std::thread request([&] { killed = get("/slow.php", 1); });
  std::this_thread::sleep_for(300ms);
  kill(std::stoi(body_of(first)), SIGKILL);
  request.join();
  EXPECT_EQ(status_of(killed), 500) << killed;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  std::string next = get("/pid.php", 1);
  EXPECT_EQ(status_of(next), 200);
  EXPECT_NE(body_of(next), body_of(first)) << "a new process";

  // A script slower than the I/O time-out (1 s) gets 500 after it.
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(status_of(get("/slow.php")), 500);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 2500ms);
  std::string log = content("log/fastcgi.log");
  EXPECT_NE(log.find("URI: /slow.php\tReading 8 bytes failed = "), std::string::npos) << log;
  expect_stop_leaves_no_process();
}

TEST_F(fastcgi_site, an_answer_at_odds_with_its_head_or_cut_short_is_never_whole) {
  make_site({"php"});
  serve({"<fastcgi><errorfile>log/fastcgi.log</errorfile><debuglevel>1</debuglevel><iotimeout>1</iotimeout>"
         "</fastcgi><interpreters><interpreter><file>/usr/bin/php-cgi</file><interface>1</interface><type>1</type>"
         "<ext>php</ext><maxprocesses>1</maxprocesses><updatepaths>yes</updatepaths></interpreter></interpreters>"});
  std::string kept = vorna_e2e::raw_exchange(
      ports_[0], "GET /longer.php HTTP/1.1\r\nHost: a\r\n\r\n"
                 "GET /hello.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(kept.find("injected"), std::string::npos) << kept;
  EXPECT_NE(kept.find("\r\n\r\nhelloHTTP/1.1 200 OK\r\n"), std::string::npos) << kept;
  EXPECT_EQ(status_of(get("/bighead.php")), 502);
  std::string before = get("/pid.php");
  ASSERT_EQ(status_of(before), 200) << before;
  // Short of its length, or stalled past the I/O time-out after its head:
  // curl reports the transfer cut, not a whole answer.
  for (const char* cut : {"/shorter.php", "/stall.php"}) {
    std::string got = shell("curl -sS --max-time 20 -o /dev/null " + url(cut));
    EXPECT_NE(got.find("curl: (18)"), std::string::npos) << cut << ": " << got;
  }
  // The stalled process was stopped: the only one the pool may hold is a
  // new one, not the one still sleeping in the script.
  std::string after = get("/pid.php");
  EXPECT_EQ(status_of(after), 200) << after;
  EXPECT_NE(body_of(after), body_of(before));
  expect_stop_leaves_no_process();
}

TEST_F(fastcgi_site, a_process_killed_while_idle_is_passed_over_even_by_a_post) {
  make_site({"php"});
  serve({"<fastcgi><errorfile>log/fastcgi.log</errorfile><debuglevel>1</debuglevel></fastcgi><interpreters>"
         "<interpreter><file>/usr/bin/php-cgi</file><interface>1</interface><type>1</type><ext>php</ext>"
         "<maxprocesses>2</maxprocesses><updatepaths>yes</updatepaths></interpreter></interpreters>"});
  std::string first = get("/pid.php");
  ASSERT_EQ(status_of(first), 200) << first;
  pid_t idle = std::stoi(body_of(first));
  ASSERT_EQ(kill(idle, SIGKILL), 0);
  // Gone, or a zombie the server has not collected yet.
  ASSERT_TRUE(eventually([&] {
    std::string state = shell("ps -o stat= -p " + std::to_string(idle) + " || true");
    return state.empty() || state[0] == 'Z';
  }));

  // A body cannot be sent twice: the ended process must not be tried.
  put("body.txt", std::string(5000, 'b'));
  std::string posted = get("/info.php", 0, "-H 'Expect:' --data-binary @" + path("body.txt"));
  EXPECT_EQ(status_of(posted), 200) << posted;
  EXPECT_EQ(body_of(posted).rfind("POST 5000 ", 0), 0u) << posted;
  std::string next = get("/pid.php");
  EXPECT_EQ(status_of(next), 200) << next;
  EXPECT_NE(body_of(next), body_of(first));
  EXPECT_TRUE(eventually([&] { return content("log/fastcgi.log").find("Found dead") != std::string::npos; }))
      << content("log/fastcgi.log");
  expect_stop_leaves_no_process();
}

TEST_F(fastcgi_site, process_limits_prestart_and_php_recycling) {
  make_site({"php", "pre"});
  serve({"<interpreters>"
         "<interpreter><file>/usr/bin/php-cgi</file><interface>1</interface><type>1</type><ext>php</ext>"
         "<maxprocesses>2</maxprocesses><updatepaths>yes</updatepaths></interpreter>"
         "<interpreter><file>/usr/bin/php-cgi</file><interface>2</interface><type>1</type><ext>pre</ext>"
         "<minprocesses>2</minprocesses><updatepaths>yes</updatepaths></interpreter></interpreters>",
         // A limit of its own keeps the host off the first host's processes,
         // which have the same command line but not its environment.
         "<environment><var><name>PHP_FCGI_MAX_REQUESTS</name><value>2</value></var></environment><interpreters>"
         "<interpreter><file>/usr/bin/php-cgi</file><interface>1</interface><type>1</type><ext>php</ext>"
         "<maxprocesses>4</maxprocesses><updatepaths>yes</updatepaths></interpreter></interpreters>"});

  // minprocesses: two processes before any request, and no more.
  ASSERT_TRUE(eventually([&] { return children_of(pid()).size() == 2; })) << children_of(pid()).size();
  std::this_thread::sleep_for(1500ms);
  std::vector<pid_t> prestarted = children_of(pid());
  EXPECT_EQ(prestarted.size(), 2u);
  // Without an error file their standard error is /dev/null, not a closed
  // descriptor that a socket of theirs could take.
  EXPECT_EQ(shell("readlink /proc/" + std::to_string(prestarted[0]) + "/fd/2"), "/dev/null\n");
  std::set<std::string> prestarted_pids;
  for (int i = 0; i < 4; ++i) prestarted_pids.insert(body_of(get("/pid.pre")));
  for (const std::string& served : prestarted_pids)
    EXPECT_TRUE(served == std::to_string(prestarted[0]) || served == std::to_string(prestarted[1])) << served;

  // maxprocesses 2 and three requests at once: all are served, by two
  // processes; the third waits for one of them.
  std::vector<std::string> answers(3);
  std::vector<std::thread> requests;
  for (std::string& answer : answers) requests.emplace_back([&] { answer = get("/pause.php"); });
  for (std::thread& request : requests) request.join();
  std::set<std::string> serving;
  for (const std::string& answer : answers) {
    EXPECT_EQ(status_of(answer), 200) << answer;
    serving.insert(body_of(answer));
  }
  EXPECT_EQ(serving.size(), 2u);
  EXPECT_EQ(children_of(pid()).size(), 4u);

  // php-cgi ends by itself after two requests; requests in a row on one
  // connection are all served, each process serving two.
  std::string urls;
  for (int i = 0; i < 7; ++i) urls += " '" + url("/pid.php", 1) + "'";
  auto started = std::chrono::steady_clock::now();
  std::string output = shell("curl -sS --max-time 30 -w ' %{http_code}\\n'" + urls);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::istringstream lines(output);
  std::vector<std::string> pids;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(status_of(line), 200) << output;
    pids.push_back(body_of(line));
  }
  ASSERT_EQ(pids.size(), 7u) << output;
  for (size_t i = 0; i + 1 < pids.size(); ++i) EXPECT_EQ(pids[i] == pids[i + 1], i % 2 == 0) << output;
  expect_stop_leaves_no_process();
}

// A request that found every process busy slept out its whole retry
// interval although a process was free again long before: queued behind
// one process with tries five seconds apart, the last of three requests
// waited five seconds for a script that ends within one. It now takes the
// first process that frees a place.
TEST_F(fastcgi_site, a_request_waiting_for_a_process_takes_the_first_that_frees_a_place) {
  make_site({"php"});
  serve({"<interpreters><interpreter><file>/usr/bin/php-cgi</file><interface>1</interface><type>1</type><ext>php</ext>"
         "<maxprocesses>1</maxprocesses><conservativetimeout>5000</conservativetimeout>"
         "<updatepaths>yes</updatepaths></interpreter></interpreters>"});
  EXPECT_EQ(status_of(get("/pid.php")), 200);
  std::vector<std::string> answers(3);
  std::vector<std::thread> requests;
  // Each of the three needs 0.8 s of the one process; a bound below the
  // retry interval tells a woken request from one that slept it out.
  for (std::string& answer : answers)
    requests.emplace_back([&] { answer = shell("curl -sS --max-time 4.5 -w ' %{http_code}' '" + url("/pause.php") + "'"); });
  for (std::thread& request : requests) request.join();
  for (const std::string& answer : answers) EXPECT_EQ(status_of(answer), 200) << answer;
  expect_stop_leaves_no_process();
}

}  // namespace
