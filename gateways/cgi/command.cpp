#include "gateways/cgi/command.h"

#include <cstring>
#include <string>
#include <string_view>

#include "runtime/array.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

// The blank, the double quote and the backslash are in the set because word_end and unwrap act on
// them.
constexpr std::string_view escaped_bytes = " \"'&|*?()\\";

std::string escape(std::string_view text) {
  std::string out;
  for (char byte : text) {
    if (escaped_bytes.find(byte) != std::string_view::npos) out += '\\';
    out += byte;
  }
  return out;
}

// Only the digit 1 is looked at, so "%12" is the placeholder followed by a plain 2.
bool is_placeholder(std::string_view text, size_t at) {
  return at + 1 < text.size() && (text[at] == '%' || text[at] == '$') && text[at + 1] == '1';
}

// Whether the template names the script itself: a "%1" or "$1" that no
// single backslash escapes (with escaping on; otherwise any).
bool names_script(std::string_view text, bool escaping) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (!is_placeholder(text, at)) continue;
    // With escaping on, "\%1" is literal, while in "\\%1" the two backslashes form a pair and the
    // placeholder counts.
    bool escaped = escaping && at >= 1 && text[at - 1] == '\\' && !(at >= 2 && text[at - 2] == '\\');
    if (!escaped) return true;
  }
  return false;
}

// One pass: a backslash and its byte stay as they are, "%*" and "$*" go,
// and the script placeholders become the script argument when asked.
std::string substitute(std::string_view text, bool replace_script, const std::string& script) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    char byte = text[at];
    if (byte == '\\' && at + 1 < text.size()) {
      out.append(text.substr(at, 2));
      ++at;
    } else if ((byte == '%' || byte == '$') && at + 1 < text.size() && text[at + 1] == '*') {
      ++at;
    } else if (replace_script && is_placeholder(text, at)) {
      // The inserted script is not scanned again, so a "%*" or "$1" within its name survives.
      out += script;
      ++at;
    } else {
      out += byte;
    }
  }
  return out;
}

// Control bytes such as tab and line feed separate words too; NUL and bytes above 127 do not.
bool is_blank(char byte) { return byte >= 1 && byte <= 32; }

// The end of the word that starts at `at`.
size_t word_end(std::string_view text, size_t at, bool escaping) {
  // A quote groups only when it opens the word: a"b c" splits at the blank. A quoted word ends
  // right after its closing quote, so text touching it starts a new word; without a closing quote
  // it runs to the end of the text.
  bool quoted = text[at] == '"';
  for (size_t i = quoted ? at + 1 : at; i < text.size(); ++i) {
    if (escaping && text[i] == '\\') {
      ++i;
      continue;
    }
    if (quoted ? text[i] == '"' : is_blank(text[i])) return quoted ? i + 1 : i;
  }
  return text.size();
}

std::string unwrap(std::string_view word, bool escaping) {
  if (!word.empty() && word.front() == '"') word.remove_prefix(1);
  if (!word.empty() && word.back() == '"' && !(escaping && word.size() >= 2 && word[word.size() - 2] == '\\'))
    word.remove_suffix(1);
  if (!escaping) return std::string(word);
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    // A backslash that ends the word has nothing to escape and is kept.
    if (word[i] == '\\' && i + 1 < word.size()) ++i;
    out += word[i];
  }
  return out;
}

bool push(vorna_array* array, const std::string& text) {
  vorna_string* string = vorna_string_create(array->pool, VORNA_OBJECT_UNTRACKED, text.c_str());
  if (!string) return false;
  if (vorna_array_push(array, string)) return true;
  // The array takes over the string only when the push succeeds; otherwise it is still owned here.
  vorna_object_release(string);
  return false;
}

}  // namespace

vorna_array* vorna_scripting_build_command(vorna_mempool* pool, uint32_t flags, int append_script, const char* program,
                                           const char* arguments_template, const char* script_argument, int escaping) {
  std::string script = script_argument ? script_argument : "";
  // Without a program, the first word of the template takes its place.
  std::string command;
  if (program) command = (escaping ? escape(program) : std::string(program)) + " ";
  if (arguments_template) {
    command += arguments_template;
    if (names_script(arguments_template, escaping)) append_script = 0;
  }
  command = substitute(command, !append_script, escaping ? escape(script) : script);

  auto array = vorna::ref<vorna_array>::adopt(
      vorna_array_create(pool, flags, vorna_array_release_object, vorna_array_visit_object));
  if (!array) return nullptr;
  std::string_view text = command;
  for (size_t at = 0; at < text.size();) {
    if (is_blank(text[at])) {
      ++at;
      continue;
    }
    size_t end = word_end(text, at, escaping);
    // The word end always lies past `at`, so the loop advances. A pair of quotes with nothing
    // between them still yields an empty argument.
    if (!push(array.get(), unwrap(text.substr(at, end - at), escaping))) return nullptr;
    at = end;
  }
  // The script is added as given, not escaped, because it skips the splitting that would take the
  // backslashes off.
  if (append_script && !push(array.get(), script)) return nullptr;
  return array.release();
}
