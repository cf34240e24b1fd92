/*
 * Runs rule lists over made-up requests, with no server behind them, and checks the outcome and
 * the trace text. make_rules turns short descriptions into a rule list and run walks that list
 * once for one path; variables come through a callback that counts how often it is asked. The walk
 * only reports what should happen, such as a redirection, a restart or a closed connection, so the
 * tests read flags instead of watching effects.
 */
#include "modules/urlrewrite/rewrite_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using list_ref = vorna::ref<vorna_nvlist>;
using rules_ref = vorna::ref<vorna_recarray>;

// A rule with the configuration's defaults: internal, qsa, escape, applies
// to subrequests, case-sensitive, status 302, continue matching.
struct rule_text {
  // The tests fill these fields by position, so their order is part of how the rows are read: a
  // new field belongs at the end.
  std::string pattern;
  std::string replacement;
  // When set, the path must lie under it; the pattern then sees the part after it, and the base is
  // put back in front of a relative result.
  std::string base = "";
  // 0 is internal, 1 external, 2 an error answer, 3 closes the connection.
  uint32_t redirect = 0;
  uint32_t status = 302;
  // 0 goes on to the next rule, 1 stops, 2 asks for a restart.
  uint32_t next_action = 0;
  uint32_t qsa = 1;
  uint32_t escape = 1;
  uint32_t case_sensitive = 1;
  uint32_t subrequests = 1;
  std::vector<std::vector<std::string>> conditions = {};  // variable, operator, value
  std::string label = "";
};

// The returned reference owns the list, and a test that assigns a new one to the same variable
// lets go of the old. A rule that is refused is reported with its error text, but does not end the
// test.
rules_ref make_rules(const std::vector<rule_text>& texts) {
  rules_ref rules = rules_ref::adopt(vorna_urlrewrite_rules_create(nullptr));
  for (const rule_text& t : texts) {
    // The order differs from rule_text towards the end, so the fields are matched by hand.
    // Redirect kinds 1 and 2 give the same two flags; the status, such as 301 or 410, tells them
    // apart. The pointers lead into the description, which outlives the call.
    vorna_urlrewrite_rule_spec spec{t.label.c_str(), t.base.c_str(), t.pattern.c_str(), t.replacement.c_str(),
                                    t.qsa, t.redirect == 0, t.status, t.next_action, t.subrequests,
                                    t.case_sensitive, t.escape, t.redirect == 3};
    std::string error;
    int32_t index = vorna_urlrewrite_rules_add(rules.get(), spec, error);
    EXPECT_GE(index, 0) << error;
    // Conditions are tied to their rule by the index that adding it returned.
    for (const auto& c : t.conditions)
      EXPECT_EQ(vorna_urlrewrite_rules_add_condition(rules.get(), uint32_t(index), c[0].c_str(), c[1].c_str(),
                                                     c[2].c_str(), 1, error),
                1)
          << error;
  }
  return rules;
}

struct environment {
  list_ref list = list_ref::adopt(vorna_nvlist_new(0));
  bool available = true;
  int asked = 0;
};

// A null answer stands for variables that could not be had, which is not the same as an empty
// list.
vorna_nvlist* variables_of(void* argument) {
  auto* env = static_cast<environment*>(argument);
  ++env->asked;
  return env->available ? env->list.get() : nullptr;
}

struct run_result {
  vorna_urlrewrite_outcome outcome;
  std::string trace;
};

run_result run(vorna_recarray* rules, const std::string& path, const std::string& query = "", bool internal = false,
               int32_t redirects = 0, environment* env = nullptr, bool log_variables = false) {
  // Used when a test does not care about variables. It lives as long as this call, which is enough
  // because the walk ends within it.
  environment fallback;
  if (!env) env = &fallback;
  vorna_urlrewrite_request request;
  request.path = path;
  request.query = query;
  // A fixed date, so that whole traces can be compared as text.
  request.date = "01/Jan/2024:00:00:00 +0000";
  request.internal = internal;
  request.redirect_count = redirects;
  request.variables = variables_of;
  request.argument = env;
  run_result result;
  vorna_urlrewrite_trace trace;
  // On for each run, so a failed check can print how the rules were walked.
  trace.on = true;
  vorna_urlrewrite_walk(rules, request, log_variables, result.outcome, &trace);
  result.trace = trace.text;
  return result;
}

TEST(urlrewrite_pass, rules_rewrite_redirect_and_refuse) {
  // A base ends at a slash: "/app" does not cover "/application/a". A caseless base is written
  // back in the rule's spelling, so "/docs/x" gives "/Docs/x". Without a base, a relative result
  // is placed in the folder of the path: "/a/b/c" with "d-c" gives "/a/b/d-c". For the same reason
  // the empty replacement of the 410 rule leaves "/gone/". The query is joined with "&" if the
  // result already has a "?".
  struct row {
    const char* name;
    std::vector<rule_text> rules;
    std::string path, query;
    uint32_t kind;
    std::string uri;
    bool internal;
    uint32_t status;
  } rows[] = {
      {"capture", {{"^/old/(.*)$", "/new/$1"}}, "/old/a/b", "", VORNA_URLREWRITE_MATCHED, "/new/a/b", true, 302},
      {"query appended", {{"^/old/(.*)$", "/new/$1"}}, "/old/a/b", "x=1", VORNA_URLREWRITE_MATCHED, "/new/a/b?x=1",
       true, 302},
      {"query joined", {{"^/old/(.*)$", "/new/$1?y=2"}}, "/old/a/b", "x=1", VORNA_URLREWRITE_MATCHED,
       "/new/a/b?y=2&x=1", true, 302},
      {"no qsa", {{"^/old/(.*)$", "/new/$1", "", 0, 302, 0, 0}}, "/old/a", "x=1", VORNA_URLREWRITE_MATCHED,
       "/new/a", true, 302},
      {"no match", {{"^/old/", "/new/"}}, "/other", "", VORNA_URLREWRITE_NO_MATCH, "", true, 0},
      {"base", {{"^(.*)$", "index.php?p=$1", "/app"}}, "/app/page.html", "", VORNA_URLREWRITE_MATCHED,
       "/app/index.php?p=page.html", true, 302},
      {"root base", {{"^(.*)$", "i.php?p=$1", "/"}}, "/page", "", VORNA_URLREWRITE_MATCHED, "/i.php?p=page", true,
       302},
      {"base elsewhere", {{"^(.*)$", "x", "/app"}}, "/application/a", "", VORNA_URLREWRITE_NO_MATCH, "", true, 0},
      {"case-sensitive base", {{"^(.*)$", "x", "/Docs"}}, "/docs/x", "", VORNA_URLREWRITE_NO_MATCH, "", true, 0},
      {"caseless base", {{"^(.*)$", "x", "/Docs", 0, 302, 0, 1, 1, 0}}, "/docs/x", "", VORNA_URLREWRITE_MATCHED,
       "/Docs/x", true, 302},
      {"relative", {{"^/a/b/(c)$", "d-$1"}}, "/a/b/c", "", VORNA_URLREWRITE_MATCHED, "/a/b/d-c", true, 302},
      {"escaped space", {{"^/s/(.*)$", "/t/$1"}}, "/s/a b%", "", VORNA_URLREWRITE_MATCHED, "/t/a%20b%25", true, 302},
      {"unescaped", {{"^/s/(.*)$", "/t/$1", "", 0, 302, 0, 1, 0}}, "/s/a b%", "", VORNA_URLREWRITE_MATCHED,
       "/t/a b%", true, 302},
      {"external 301", {{"^/old$", "https://example.com/new", "", 1, 301}}, "/old", "", VORNA_URLREWRITE_MATCHED,
       "https://example.com/new", false, 301},
      {"error 410", {{"^/gone", "", "", 2, 410}}, "/gone/x", "", VORNA_URLREWRITE_MATCHED, "/gone/", false, 410},
      {"chain", {{"^/a$", "/b"}, {"^/b$", "/c"}}, "/a", "", VORNA_URLREWRITE_MATCHED, "/c", true, 302},
      {"stop", {{"^/a$", "/b", "", 0, 302, 1}, {"^/b$", "/c"}}, "/a", "", VORNA_URLREWRITE_MATCHED, "/b", true, 302},
      // The second rule sees the first one's result, query and all.
      {"subject is the new URI", {{"^/a$", "/b?k=v"}, {"^/b\\?k=v$", "/c"}}, "/a", "", VORNA_URLREWRITE_MATCHED,
       "/c", true, 302},
      {"external ends the walk", {{"^/a$", "/b", "", 1}, {"^/b$", "/c"}}, "/a", "", VORNA_URLREWRITE_MATCHED, "/b",
       false, 302},
      {"internal then external", {{"^/a$", "/b"}, {"^/b$", "/c", "", 1, 307}}, "/a", "", VORNA_URLREWRITE_MATCHED,
       "/c", false, 307},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rules_ref rules = make_rules(r.rules);
    run_result got = run(rules.get(), r.path, r.query);
    EXPECT_EQ(got.outcome.kind, r.kind) << got.trace;
    EXPECT_EQ(got.outcome.uri, r.uri) << got.trace;
    // The remaining fields are compared for a match alone; in the rows without one they are just
    // fillers.
    if (r.kind != VORNA_URLREWRITE_MATCHED) continue;
    EXPECT_EQ(got.outcome.internal, r.internal);
    EXPECT_EQ(got.outcome.status, r.status);
  }
}

TEST(urlrewrite_pass, close_restart_and_the_redirect_limit) {
  // The rule maps the path to itself, so a walk that restarted on its own would not end. It
  // returns with the restart flag set instead, and the repeat is left to the caller.
  rules_ref rules = make_rules({{"^/loop$", "/loop", "", 0, 302, 2}, {"^/never$", "/x"}});
  run_result got = run(rules.get(), "/loop");
  EXPECT_TRUE(got.outcome.restart);
  EXPECT_TRUE(vorna_urlrewrite_is_internal_redirection(got.outcome));
  EXPECT_NE(got.trace.find("Restarting matching...\r\n"), std::string::npos);

  // The limit itself is still allowed; one more redirection fails the pass with status 500, even
  // though the rule would match.
  got = run(rules.get(), "/loop", "", false, VORNA_URLREWRITE_REDIRECT_LIMIT);
  EXPECT_EQ(got.outcome.kind, VORNA_URLREWRITE_MATCHED);
  got = run(rules.get(), "/loop", "", false, VORNA_URLREWRITE_REDIRECT_LIMIT + 1);
  EXPECT_EQ(got.outcome.kind, VORNA_URLREWRITE_FAILED);
  EXPECT_EQ(got.outcome.status, 500u);
  EXPECT_NE(got.trace.find("Error: URL rewriting has been invoked 16 times for the same request. May be this is an "
                           "infinite loop.\r\n"),
            std::string::npos);

  rules = make_rules({{"^/bye", "", "", 3}});
  got = run(rules.get(), "/bye");
  EXPECT_TRUE(got.outcome.close);
  // The caller must tell this from a rewrite: there is no new address to go on with.
  EXPECT_FALSE(vorna_urlrewrite_is_internal_redirection(got.outcome));
  EXPECT_NE(got.trace.find(" ===> Closing HTTP connection\r\n"), std::string::npos);
}

TEST(urlrewrite_pass, conditions_variables_and_internal_requests) {
  environment env;
  vorna_nvlist_add(env.list.get(), "HTTP_HOST", "www.example.com");
  vorna_nvlist_add(env.list.get(), "HTTPS", "off");
  rules_ref rules = make_rules({
      {"^/(.*)$", "https://%2/$1", "", 1, 301, 0, 1, 1, 1, 1, {{"HTTP_HOST", "match", "^(www\\.)(.+)$"}}},
  });
  run_result got = run(rules.get(), "/p", "", false, 0, &env);
  EXPECT_EQ(got.outcome.uri, "https://example.com/p") << got.trace;

  // Variables are only asked for when a rule needs them.
  environment quiet;
  rules = make_rules({{"^/plain$", "/x"}});
  run(rules.get(), "/plain", "", false, 0, &quiet);
  EXPECT_EQ(quiet.asked, 0);
  // A variable in the replacement needs the list as well, not just one in a condition.
  rules = make_rules({{"^/v$", "/%{HTTPS}"}});
  EXPECT_EQ(run(rules.get(), "/v", "", false, 0, &env).outcome.uri, "/off");

  // A failed condition skips the rule; missing variables fail the pass.
  rules = make_rules({{"^/c$", "/yes", "", 0, 302, 0, 1, 1, 1, 1, {{"HTTPS", "eq", "on"}}}});
  EXPECT_EQ(run(rules.get(), "/c", "", false, 0, &env).outcome.kind, VORNA_URLREWRITE_NO_MATCH);
  environment absent;
  absent.available = false;
  // The same rule and path as above, but the answer is a failure and not "no match": without
  // variables the condition cannot be decided.
  got = run(rules.get(), "/c", "", false, 0, &absent);
  EXPECT_EQ(got.outcome.kind, VORNA_URLREWRITE_FAILED);
  EXPECT_NE(got.trace.find("\tInternal Error: No variables.\r\n"), std::string::npos);

  // The last value turns the rule off for internal requests, so the path is left alone although
  // the pattern fits.
  rules = make_rules({{"^/i$", "/j", "", 0, 302, 0, 1, 1, 1, 0}});
  got = run(rules.get(), "/i", "", true);
  EXPECT_EQ(got.outcome.kind, VORNA_URLREWRITE_NO_MATCH);
  EXPECT_NE(got.trace.find("Internal Request URI=[/i]:\r\n"), std::string::npos);
  EXPECT_NE(got.trace.find("Ignored because this is an internal request"), std::string::npos);
}

TEST(urlrewrite_pass, trace_tells_the_whole_pass) {
  environment env;
  vorna_nvlist_add(env.list.get(), "HTTP_HOST", "h");
  vorna_nvlist_add(env.list.get(), "HTTP_COOKIE", "session=abc123");
  rules_ref rules = make_rules({
      {"^/x$", "/never", "/elsewhere"},
      {"^(.*)\\.html$", "$1.php", "/app", 0, 302, 0, 1, 1, 1, 1, {}, "php"},
  });
  // The cookie is listed by name with its value hidden, so session data stays out of the log.
  run_result got = run(rules.get(), "/app/page.html", "a=1", false, 0, &env, true);
  // Traced through: the base "/app" leaves "page.html", the group holds "page", the replacement
  // gives "page.php", the base makes it "/app/page.php" and the query adds "?a=1". The full text
  // is compared, so a change to the wording or order of the trace has to be made here too.
  EXPECT_EQ(got.trace,
            "Date=[01/Jan/2024:00:00:00 +0000]\tRequest URI=[/app/page.html]:\r\n"
            "Variables:\r\n"
            "\tHTTP_HOST=h\r\n"
            "\tHTTP_COOKIE=(hidden)\r\n"
            "Rule #1: The request URI is not included in the rule's base [/elsewhere]\r\n"
            "Rule #2 (php): The request URI is included in the rule's base [/app]\r\n"
            "Considering the relative URI [page.html]\r\n"
            "Regex [^(.*)\\.html$] matches with the relative URI\r\n"
            "Matching results:\r\n"
            "\t$0=page.html\r\n"
            "\t$1=page\r\n"
            "Replacing the virtual path with [$1.php] => page.php\r\n"
            "Prepending the rule's base [page.php]\r\n"
            "Converting the relative virtual path to an absolute one =>/app/page.php\r\n"
            "Appending the original query string => /app/page.php?a=1\r\n"
            " ===> Internal redirection to /app/page.php?a=1\r\n");
  std::string block = vorna_urlrewrite_trace_block("one\r\ntwo\r\n");
  // A tab follows each line break of the text, the last one included, which indents all lines
  // after the first. An empty line's break and a rule of 46 dashes then close the block.
  EXPECT_EQ(block, "one\r\n\ttwo\r\n\t\r\n" + std::string(46, '-') + "\r\n");

  rules = make_rules({{"^/gone$", "", "", 2, 410}, {"^/moved$", "/new", "", 1, 301}});
  EXPECT_NE(run(rules.get(), "/gone").trace.find(" ===> Report error (Status 410)\r\n"), std::string::npos);
  EXPECT_NE(run(rules.get(), "/moved").trace.find(" ===> External redirection (Status 301) to /new\r\n"),
            std::string::npos);
  // Rules are numbered from 1 in the trace, and the closing line appears after the last one has
  // failed.
  EXPECT_NE(run(rules.get(), "/else").trace.find("Rule #2: Regex [^/moved$] does not match with the request URI\r\n"
                                                 " ===> No rule matches.\r\n"),
            std::string::npos);
}

}  // namespace
