/*
 * Walks a list of rewrite rules once over a request and reports the result in an outcome. The
 * subject starts as the request path; a matching rule replaces it with its expanded template, and
 * the next rule is matched against that new text. The walk goes on while the result is an internal
 * path and ends early on a stop, a restart, an external target or a failure, which becomes status
 * 500. Regex captures belong to one rule, while the condition captures and the request's variables
 * are kept for the pass. Each step is also written to the trace.
 */
#include "modules/urlrewrite/rewrite_pass.h"

#include <cerrno>

#include "runtime/array.h"
#include "runtime/codec.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/regex.h"
#include "runtime/string.h"
#include "runtime/url.h"

namespace {

using array_ref = vorna::ref<vorna_array>;
using list_ref = vorna::ref<vorna_nvlist>;
using string_ref = vorna::ref<vorna_string>;

// Ten strings become the names "$0" to "$9" in numbered(), so an index stays one digit long.
constexpr uint32_t most_substrings = 10;

std::string view_of(const vorna_string* string) { return std::string(vorna_string_view(string)); }

array_ref new_strings() { return array_ref::adopt(vorna_array_new(vorna_array_release_object, nullptr)); }

// "$0", "$1" ... or "%0", "%1" ... for the strings of the array.
list_ref numbered(char sign, vorna_array* values) {
  list_ref list = list_ref::adopt(vorna_nvlist_new(1));
  for (uint32_t i = 0; list && i < vorna_array_count(values); ++i) {
    std::string name = sign + std::to_string(i);
    if (!vorna_nvlist_add(list.get(), name.c_str(),
                          vorna_string_text(static_cast<vorna_string*>(vorna_array_get(values, i)))))
      list.reset();
  }
  return list;
}

// What one pass keeps between its rules.
class pass {
 public:
  // The request, outcome and trace are kept by reference and must outlive the pass.
  pass(const vorna_urlrewrite_request& request, bool log_variables, vorna_urlrewrite_outcome& outcome,
       vorna_urlrewrite_trace& trace)
      : request_(request), log_variables_(log_variables), outcome_(outcome), trace_(trace), subject_(request.path) {}

  void run(vorna_recarray* rules) {
    trace_.line(std::string("Date=[") + std::string(request_.date) + "]\t" +
                (request_.internal ? "Internal Request URI=[" : "Request URI=[") + std::string(request_.path) + "]:");
    // The pass cannot see a loop that runs through repeated internal redirections, so it relies on
    // the count the request brings along.
    if (request_.redirect_count > VORNA_URLREWRITE_REDIRECT_LIMIT) {
      trace_.line(
          "Error: URL rewriting has been invoked 16 times for the same request. May be this is an infinite "
          "loop.");
      return fail();
    }
    // Made once for the pass, while try_rule makes a new array of regex captures for each rule it
    // matches.
    if (!(percent_captures_ = new_strings())) return fail();
    // Listing the variables makes the request build them, so it is done only when the trace is on.
    if (log_variables_ && trace_.on) trace_variables();
    uint32_t count = vorna_recarray_count(rules);
    for (uint32_t i = 0; i < count; ++i) {
      auto* rule = vorna_recarray_at<vorna_urlrewrite_rule>(rules, i);
      if (!try_rule(i, rule)) break;
    }
    trace_verdict();
  }

 private:
  // false when the walk ends here.
  bool try_rule(uint32_t index, const vorna_urlrewrite_rule* rule) {
    std::string head =
        "Rule #" + std::to_string(index + 1) + (rule->label ? " (" + view_of(rule->label) + ")" : std::string()) + ": ";
    if (request_.internal && !rule->subrequests) {
      trace_.line(head +
                  "Ignored because this is an internal request and the rule is not applicable to internal "
                  "requests.");
      return true;
    }
    // A copy, because the base is cut off for this rule's match alone; later rules still need the
    // full subject.
    std::string text = subject_;
    if (rule->base) {
      if (!inside_base(rule, text)) {
        trace_.line(head + "The request URI is not included in the rule's base [" + view_of(rule->base) + "]");
        return true;
      }
      trace_.line(head + "The request URI is included in the rule's base [" + view_of(rule->base) + "]");
      text = relative_to_base(rule, text);
      trace_.line("Considering the relative URI [" + text + "]");
      // The rule's heading has been printed with the base line, so the lines that follow go
      // without it.
      head.clear();
    }
    array_ref dollars = new_strings();
    if (!dollars) return fail(), false;
    if (!vorna_regex_match(rule->regex, text.c_str(), most_substrings, dollars.get())) {
      // ENOENT tells a plain mismatch from a real matching error. It is read before anything else
      // is called that might set the error anew.
      if (vorna_error_get() == ENOENT) {
        trace_.line(head + "Regex [" + view_of(rule->pattern) + "] does not match with the request URI");
        return true;
      }
      trace_.line(head + "Internal Error while matching Regex [" + view_of(rule->pattern) + "].");
      return fail(), false;
    }
    trace_.line(head + "Regex [" + view_of(rule->pattern) + "] matches with the " +
                (rule->base ? "relative" : "request") + " URI");
    // Conditions come after the regex, so the variables need not be built for a rule whose pattern
    // does not match.
    if (vorna_recarray_count(rule->conditions)) {
      vorna_nvlist* variables = this->variables();
      if (!variables) {
        trace_.line("\tInternal Error: No variables.");
        return fail(), false;
      }
      if (!vorna_urlrewrite_test_conditions(rule, variables, percent_captures_.get(), &trace_)) return true;
    }
    return apply(rule, dollars.get());
  }

  bool inside_base(const vorna_urlrewrite_rule* rule, const std::string& text) {
    uint32_t flags = VORNA_STRING_PREFIX | (rule->case_sensitive ? 0u : uint32_t(VORNA_STRING_NOCASE));
    // -1 is the compare's answer for a text outside the base; other values count as inside.
    return vorna_string_compare_text(rule->base, text.c_str(), flags) != -1;
  }

  static std::string relative_to_base(const vorna_urlrewrite_rule* rule, const std::string& text) {
    // The minimum keeps the start within the text, and slashes after the base are skipped too:
    // base "/app" turns "/app/x/y" into "x/y" and "/app" into an empty string.
    size_t start = std::min<size_t>(vorna_string_length(rule->base), text.size());
    start = text.find_first_not_of('/', start);
    return start == std::string::npos ? std::string() : text.substr(start);
  }

  // The rule matched: its replacement becomes the subject. false when the
  // walk ends with this rule.
  bool apply(const vorna_urlrewrite_rule* rule, vorna_array* dollar_values) {
    list_ref dollars = numbered('$', dollar_values), percents = numbered('%', percent_captures_.get());
    if (!dollars || !percents) return fail(), false;
    trace_.line("Matching results:");
    for (uint32_t i = 0; i < vorna_nvlist_count(dollars.get()); ++i)
      trace_.line("\t$" + std::to_string(i) + "=" + view_of(vorna_nvlist_peek_value_at(dollars.get(), i)));
    std::string uri;
    if (!build_uri(rule, dollars.get(), percents.get(), uri)) return fail(), false;
    // The next rule sees the whole result, query string included: after a rewrite to "/b?x=1" it
    // is matched against "/b?x=1".
    subject_ = uri;
    outcome_.kind = VORNA_URLREWRITE_MATCHED;
    outcome_.uri = uri;
    // Once a matched rule is not internal, the outcome stays external whatever later rules say;
    // status and close are simply those of the last match.
    outcome_.internal = outcome_.internal && rule->internal;
    outcome_.status = rule->status;
    outcome_.close = rule->close;
    if (rule->next_action == VORNA_URLREWRITE_NEXT_RESTART) {
      trace_.line("Restarting matching...");
      // The pass does not start over by itself: it sets the flag and leaves the new round to its
      // caller.
      outcome_.restart = true;
      return false;
    }
    return rule->internal && !uri.empty() && uri[0] == '/' && rule->next_action != VORNA_URLREWRITE_NEXT_STOP;
  }

  bool build_uri(const vorna_urlrewrite_rule* rule, vorna_nvlist* dollars, vorna_nvlist* percents, std::string& uri) {
    string_ref expanded = string_ref::adopt(vorna_string_new(nullptr));
    string_ref prefix = string_ref::adopt(vorna_string_new(nullptr)),
               rest = string_ref::adopt(vorna_string_new(nullptr));
    // The template is expanded before the scheme is split off, so a scheme that comes from a
    // capture or variable is recognized as well.
    if (!expanded || !prefix || !rest ||
        !vorna_urlrewrite_expand(expanded.get(), rule->path_template, dollars, percents, lookup, this) ||
        !vorna_url_split_scheme(expanded.get(), prefix.get(), rest.get()))
      return false;
    trace_.line("Replacing the virtual path with [" + view_of(rule->path_template) + "] => " + view_of(expanded.get()));
    std::string path = view_of(rest.get());
    // With a scheme the rest is left as it is; without one, a path lacking its leading slash is
    // completed from the base or the request's directory.
    if (vorna_string_length(prefix.get()) == 0 && (path.empty() || path[0] != '/')) path = absolute(rule, path);
    uri = view_of(prefix.get());
    // Encoding applies to the path alone. The scheme is already in the result and the query is
    // added afterwards, so neither is encoded here.
    if (rule->escape) {
      string_ref plain = string_ref::adopt(vorna_string_new_view(path)),
                 encoded = string_ref::adopt(vorna_string_new(nullptr));
      if (!plain || !encoded || !vorna_codec_percent_encode(encoded.get(), plain.get())) return false;
      path = view_of(encoded.get());
    }
    uri += path;
    if (rule->query_template) {
      string_ref query = string_ref::adopt(vorna_string_new(nullptr));
      if (!query || !vorna_urlrewrite_expand(query.get(), rule->query_template, dollars, percents, lookup, this))
        return false;
      // The expansion is joined without a separator, so a '?' has to come from the template.
      uri += view_of(query.get());
      trace_.line("Adding the query string replacement [" + view_of(rule->query_template) + "] => " + uri);
    }
    if (rule->append_query && !request_.query.empty()) {
      // The separator depends on whether the rule has a query template, not on what it expanded
      // to: "/b" with the query "x=1" gives "/b?x=1", and "/b?y=2" from a template gives
      // "/b?y=2&x=1".
      uri += rule->query_template ? '&' : '?';
      uri += request_.query;
      trace_.line("Appending the original query string => " + uri);
    }
    return true;
  }

  std::string absolute(const vorna_urlrewrite_rule* rule, const std::string& relative) {
    std::string path;
    if (rule->base) {
      trace_.line("Prepending the rule's base [" + relative + "]");
      path = view_of(rule->base);
      // Base "/app" and "x" give "/app/x"; an empty relative path gives the base itself, with no
      // slash added.
      if (!relative.empty() && (path.empty() || path.back() != '/')) path += '/';
    } else {
      std::string_view request_path = request_.path;
      // Keeps the original request path up to its last slash, so "/a/b.html" and "c.html" give
      // "/a/c.html". Without a slash rfind returns npos, adding 1 makes it 0, and nothing is kept.
      path = std::string(request_path.substr(0, request_path.rfind('/') + 1));
    }
    path += relative;
    trace_.line("Converting the relative virtual path to an absolute one =>" + path);
    return path;
  }

  // Callback for vorna_urlrewrite_expand, static because it is passed as a plain function; the
  // pass comes back through the argument.
  static void lookup(void* argument, std::string_view name, std::string& out) {
    auto* self = static_cast<pass*>(argument);
    vorna_nvlist* variables = self->variables();
    // The name need not end in a zero byte, which the list's lookup by C text requires.
    std::string key(name);
    out.append(vorna_string_view(variables ? vorna_nvlist_peek(variables, key.c_str()) : nullptr));
  }

  vorna_nvlist* variables() {
    // Asked for on first use and then kept, so rules without conditions or variables cost nothing.
    // A null answer is not remembered and is asked for again.
    if (!variables_ && request_.variables) variables_ = request_.variables(request_.argument);
    return variables_;
  }

  void trace_variables() {
    trace_.line("Variables:");
    vorna_nvlist* list = variables();
    for (uint32_t i = 0; i < vorna_nvlist_count(list); ++i) {
      auto* entry = vorna_recarray_at<vorna_nvlist_entry>(list->entries, i);
      std::string name = view_of(entry->name);
      // The value goes through vorna_urlrewrite_shown_value, so the trace prints what that returns
      // for the name and not the stored text directly.
      trace_.line("\t" + name + "=" + vorna_urlrewrite_shown_value(name, vorna_string_view(entry->value)));
    }
  }

  // Replaces the kind and status even when an earlier rule had matched, so a late error outweighs
  // that match.
  void fail() {
    outcome_.kind = VORNA_URLREWRITE_FAILED;
    outcome_.status = 500;
  }

  void trace_verdict() {
    const vorna_urlrewrite_outcome& o = outcome_;
    if (o.kind == VORNA_URLREWRITE_NO_MATCH) return trace_.line(" ===> No rule matches.");
    if (o.kind != VORNA_URLREWRITE_MATCHED) return;
    // The order of these tests decides the wording: closing comes before any redirection, and an
    // internal path before the status is looked at.
    if (o.close) return trace_.line(" ===> Closing HTTP connection");
    if (vorna_urlrewrite_is_internal_redirection(o)) return trace_.line(" ===> Internal redirection to " + o.uri);
    std::string status = std::to_string(o.status) + ")";
    if (o.status >= 400 && !o.internal) return trace_.line(" ===> Report error (Status " + status);
    // An outcome that is internal but does not start with '/' gets here and still names its
    // target; an external one with status 200 is printed without it.
    bool with_target = (o.status >= 300 && o.status <= 399) || o.internal;
    trace_.line(" ===> External redirection (Status " + status + (with_target ? " to " + o.uri : std::string()));
  }

  const vorna_urlrewrite_request& request_;
  bool log_variables_;
  vorna_urlrewrite_outcome& outcome_;
  vorna_urlrewrite_trace& trace_;
  std::string subject_;
  // Null until run() creates it, so the rules cannot be tried before that.
  array_ref percent_captures_;
  vorna_nvlist* variables_ = nullptr;  // lent by the request
};

}  // namespace

bool vorna_urlrewrite_is_internal_redirection(const vorna_urlrewrite_outcome& outcome) {
  // The empty test has to come before the first character is read. A full URL is not an internal
  // redirection even if its rules were internal.
  return outcome.kind == VORNA_URLREWRITE_MATCHED && !outcome.close && outcome.internal && !outcome.uri.empty() &&
         outcome.uri[0] == '/';
}

uint32_t vorna_urlrewrite_walk(vorna_recarray* rules, const vorna_urlrewrite_request& request, bool log_variables,
                               vorna_urlrewrite_outcome& outcome, vorna_urlrewrite_trace* trace) {
  // Clears what the caller's object held, so an earlier result cannot pass for this walk's when no
  // rule matches.
  outcome = vorna_urlrewrite_outcome{};
  // Takes the place of a null trace so that the pass can write without checking; declared before
  // the pass because that keeps a reference to it.
  vorna_urlrewrite_trace off;
  pass walk(request, log_variables, outcome, trace ? *trace : off);
  walk.run(rules);
  return outcome.kind;
}

std::string vorna_urlrewrite_trace_block(std::string_view text) {
  std::string block;
  for (size_t at = 0; at < text.size();) {
    // The tab goes in after each line break, so "A\r\nB" becomes "A\r\n\tB". A text ending in a
    // line break gets a last line holding just the tab.
    size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) {
      block.append(text.substr(at));
      break;
    }
    block.append(text.substr(at, end + 2 - at));
    block += '\t';
    at = end + 2;
  }
  // The closing line of 46 dashes is added even to an empty text.
  return block + "\r\n" + std::string(46, '-') + "\r\n";
}
