// Which gateway runs a request: the first script path that covers the
// script's URL path, then the first interpreter that takes the mapped
// file's extension, else the file itself when it may be executed.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gateways/cgi/cgi.h"
#include "gateways/cgi/cgi_log.h"
#include "gateways/cgi/command.h"
#include "gateways/fastcgi/fcgi_client.h"
#include "gateways/isapi/isapi.h"
#include "gateways/scripting/scripting.h"
#include "http/body.h"
#include "http/cgienv.h"
#include "http/hook.h"
#include "http/trans.h"
#include "modules/scope/scope.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/codec.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

// The key of a program without an interpreter: no pool parameters.
constexpr uint32_t no_key = 0xFFFFFFFFu;

const vorna_string* string_at(vorna_array* array, uint32_t index) {
  return static_cast<const vorna_string*>(vorna_array_get(array, index));
}

// The record is lent from the host's table, and the index must be below the table's count. Its
// callers either loop up to that count or use an index that was stored when the entry was added.
vorna_script_path* path_at(vorna_scripting_host* record, uint32_t index) {
  return static_cast<vorna_script_path*>(vorna_recarray_get(record->paths, index));
}

vorna_interpreter* interpreter_at(vorna_scripting_host* record, uint32_t index) {
  return static_cast<vorna_interpreter*>(vorna_recarray_get(record->interpreters, index));
}

// Reads the file status already kept in the transaction, so the test costs no system call.
bool is_directory(vorna_trans* trans) { return (trans->file_status.attributes & VORNA_STAT_DIRECTORY) != 0; }

// Walks the paths in table order and stops at the first match, so an earlier broad pattern hides a
// later narrow one. Configured paths stand ahead of those added for interpreter extensions,
// because the configuration reads them first. Null means that no path covers the URL.
vorna_script_path* find_path(vorna_scripting_host* record, const vorna_string* url_path, bool skip_catch_all) {
  for (uint32_t i = 0; i < vorna_recarray_count(record->paths); ++i) {
    vorna_script_path* path = path_at(record, i);
    if (skip_catch_all && path->catch_all) continue;
    if (vorna_scope_path_matches(path->pattern, url_path)) return path;
  }
  return nullptr;
}

// One matching entry is enough. "**" is tested before the matcher and takes the file whatever its
// extension is; other entries go through the wildcard matcher, so "php*" takes both "php" and
// "php5". An interpreter without extensions takes nothing.
bool takes_extension(const vorna_interpreter* in, const vorna_string* extension) {
  for (uint32_t i = 0; i < vorna_array_count(in->extensions); ++i) {
    std::string_view entry = vorna_string_view(string_at(in->extensions, i));
    if (entry == "**") return true;
    if (vorna_wildcard_matches(std::string(entry).c_str(), vorna_string_text(extension), 1)) return true;
  }
  return false;
}

// With unchecked set, interpreters that want the file to exist are passed over before their
// extensions are looked at. Among the rest table order decides: an interpreter with "**" that
// stands first takes requests from the ones behind it.
vorna_interpreter* find_interpreter(vorna_scripting_host* record, const vorna_string* extension, bool unchecked) {
  for (uint32_t i = 0; i < vorna_recarray_count(record->interpreters); ++i) {
    vorna_interpreter* in = interpreter_at(record, i);
    if (unchecked && !in->no_existence_check) continue;
    if (takes_extension(in, extension)) return in;
  }
  return nullptr;
}

// Compares whole extensions without regard to ASCII case and knows no wildcards, unlike the
// interpreters' lists. A null extension ends the loop before it starts and gives false.
bool is_isapi_extension(vorna_scripting_host* record, const vorna_string* extension) {
  for (uint32_t i = 0; extension && i < vorna_array_count(record->isapi_extensions); ++i)
    if (vorna_ascii_iequals(vorna_string_view(string_at(record->isapi_extensions, i)), vorna_string_view(extension)))
      return true;
  return false;
}

// Asks the file system anew, following symbolic links, and looks at the owner's execute bit alone:
// mode 0700 passes, 0670 does not. A null path or a failed stat counts as not executable.
bool owner_may_execute(const vorna_string* path) {
  struct stat status {};
  return path && stat(vorna_string_text(path), &status) == 0 && (status.st_mode & S_IXUSR);
}

// The largest output buffer of every script path that covers the URL path.
uint32_t output_buffer_size(vorna_scripting_host* record, const vorna_string* url_path) {
  // The size test comes first, so the pattern match is spared for paths that could not raise the
  // result. With 4096 on one covering path and 16384 on another the answer is 16384, even if the
  // first is the path that was chosen. Zero means that no covering path sets a size.
  uint32_t size = 0;
  for (uint32_t i = 0; i < vorna_recarray_count(record->paths); ++i) {
    vorna_script_path* path = path_at(record, i);
    if (path->output_buffer_size > size && vorna_scope_path_matches(path->pattern, url_path))
      size = path->output_buffer_size;
  }
  return size;
}

// What runs the request.
struct choice {
  // The pointers are lent: interpreter texts belong to the host's record, and a program that is
  // the script itself points into the dispatcher's file path. Both must outlast the gateway's run.
  const vorna_interpreter* interpreter = nullptr;
  const char* program = nullptr;
  const char* arguments = nullptr;
  uint32_t type = 0;
  bool fastcgi = false;
  uint32_t local_sockets = 0;
  bool isapi = false;
  bool append_script = true;
};

const char* text_of(const vorna_string* text) { return text ? vorna_string_text(text) : nullptr; }

// Replaces what the script path had set: with a plain CGI path and an interpreter of interface 4,
// fastcgi ends up true. A missing file becomes "" and not null. The isapi flag depends on the
// extension of the interpreter's own file, not on that of the requested script.
void take_interpreter(choice& c, vorna_scripting_host* record, const vorna_interpreter* in) {
  c.interpreter = in;
  c.program = in->file ? vorna_string_text(in->file) : "";
  c.arguments = text_of(in->arguments);
  c.type = in->type;
  c.fastcgi = in->fastcgi != 0;
  c.local_sockets = in->local_sockets;
  c.isapi = is_isapi_extension(record, in->file_extension);
}

// Words from the query string go to a program that is the script itself,
// never to an interpreter (where they would be its own options), and
// never when one of them would read as an option.
void append_query_words(vorna_trans* trans, vorna_array* arguments) {
  string_ref query = string_ref::adopt(vorna_trans_query(trans));
  // The "=" is looked for before decoding, so "a=b" is form data and adds no words, while an
  // encoded "%3D" does not count as one.
  if (!vorna_string_length(query.get()) || vorna_string_find_char(query.get(), 0, '=', 0) != VORNA_STRING_NPOS) return;
  if (!vorna_codec_form_decode(query.get()) || !vorna_utf_is_valid(query.get(), 0)) return;
  // Decoding has turned each "+" into a blank, so "red+blue" gives the words "red" and "blue". Two
  // blanks in a row give an empty word between them, which is passed on as an empty argument.
  std::string_view text = vorna_string_view(query.get());
  std::vector<std::string> words;
  for (size_t start = 0;;) {
    size_t blank = text.find(' ', start);
    words.emplace_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  // The whole list is checked before anything is pushed: "a+-x" adds no argument at all, not just
  // "a".
  for (const std::string& word : words)
    if (!word.empty() && word[0] == '-') return;
  for (const std::string& word : words) {
    // The string comes from the array's own pool, and the array takes it over once pushed. On
    // failure it is dropped here, and the words pushed before it stay.
    vorna_string* argument = vorna_string_create(arguments->pool, VORNA_OBJECT_UNTRACKED, word.c_str());
    if (!argument || !vorna_array_push(arguments, argument)) {
      vorna_drop(argument);
      return;
    }
  }
}

}  // namespace

// Serves two passes. The checked one may pick any interpreter, an ISAPI file or the script itself;
// the unchecked one, for files that may not exist, accepts only interpreters that need no
// existence check. CONTINUE leaves the request to others. Once a gateway was called the answer is
// HANDLED whatever its outcome, since the gateway answers for its own failures.
uint32_t vorna_scripting_dispatch(vorna_trans* trans, int unchecked) {
  vorna_scripting_host* record = trans ? vorna_scripting_host_get(vorna_trans_vhost(trans)) : nullptr;
  // A folder is never a program, whatever its mode: its index file, its
  // listing or the refusal apply as for any folder.
  if (!record || is_directory(trans)) return VORNA_HOOK_CONTINUE;
  string_ref url_path = string_ref::adopt(vorna_trans_script_path(trans));
  vorna_script_path* path = find_path(record, url_path.get(), !unchecked && is_directory(trans));
  if (!path) return VORNA_HOOK_CONTINUE;
  choice c;
  // The path's gateway kind is a default that stands while no interpreter is found; an interpreter
  // brings its own.
  c.fastcgi = path->fastcgi != 0;
  c.local_sockets = path->local_sockets;
  string_ref extension = string_ref::adopt(vorna_trans_file_extension(trans));
  string_ref file = string_ref::adopt(vorna_trans_file_path(trans));
  if (vorna_interpreter* in = find_interpreter(record, extension.get(), unchecked)) {
    take_interpreter(c, record, in);
  } else if (unchecked) {
    return VORNA_HOOK_CONTINUE;
  } else if (!c.fastcgi && is_isapi_extension(record, extension.get())) {
    c.isapi = true;
  } else if (owner_may_execute(file.get())) {
    // The program text is lent from file, which lives until this function returns and so through
    // the gateway's run. The script is itself the program here, so it must not be appended again
    // as an argument.
    c.program = vorna_string_text(file.get());
    c.append_script = false;
  } else {
    return VORNA_HOOK_CONTINUE;
  }
  // The buffer size is set before a gateway starts to write. A result of zero leaves the
  // transaction's own size alone.
  if (uint32_t size = output_buffer_size(record, url_path.get())) vorna_trans_set_write_buffer(trans, size);
  if (c.isapi) {
    // An interpreter's program is the extension to load; without an interpreter the requested file
    // is the extension itself.
    const char* extension_file = c.program ? c.program : vorna_string_text(file.get());
    vorna_isapi_run(trans, record->isapi_list, extension_file, c.type, record->environment, record->isapi_debug_level,
                    record->isapi_error_file);
    return VORNA_HOOK_HANDLED;
  }
  if (c.fastcgi) {
    // With an interpreter, its record decides file, sockets and key, and the program and socket
    // flag given here are overwritten. They count for a script that runs as its own FastCGI
    // program.
    vorna_fcgi_settings settings = vorna_scripting_fcgi_settings(record, c.interpreter, c.program, c.local_sockets);
    uint32_t started = 0;
    vorna_fcgi_run(trans, nullptr, record->fcgi_pool, record->pool_params, &settings, &started);
    return VORNA_HOOK_HANDLED;
  }
  vorna_scripting_run_cgi(trans, c.append_script, c.program, c.arguments, c.type, record->environment,
                          record->cgi_timeout, record->cgi_error_file);
  return VORNA_HOOK_HANDLED;
}

// Returns 1 once the program was handed to the CGI runner, whose own result is not passed on. It
// returns 0 for a null transaction, for a body that could not be read, or after setting status 500
// when the environment or the command could not be built.
int vorna_scripting_run_cgi(vorna_trans* trans, int append_script, const char* program, const char* arguments_template,
                            uint32_t type, vorna_nvlist* environment, uint32_t timeout_ms, vorna_file* error_file) {
  if (!trans) return vorna_fail(EINVAL);
  // A program learns the length of its input only from CONTENT_LENGTH: a
  // chunked body is decoded first, so that it has one (a malformed coding
  // has set 400).
  if (!vorna_trans_read_body(trans, 0)) return 0;
  // The environment is a fresh list for this one run, so the PHP changes below touch neither the
  // transaction's variables nor the host's. The host's variables go in after the request's.
  auto env = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_create(trans->pool, VORNA_OBJECT_UNTRACKED, 0));
  if (!env || !vorna_nvlist_add_all(env.get(), vorna_cgienv_get(trans)) ||
      (environment && !vorna_nvlist_set_all(env.get(), environment))) {
    vorna_trans_set_status(trans, 500);
    return 0;
  }
  // Type 1 gets no script name on its command line; it finds the script through its environment
  // instead.
  bool php_style = type == 1;
  string_ref name = string_ref::adopt(php_style ? nullptr : vorna_trans_file_name(trans));
  const char* script = name ? vorna_string_text(name.get()) : "";
  bool escaping = program && *program;
  auto arguments = vorna::ref<vorna_array>::adopt(vorna_scripting_build_command(
      trans->pool, VORNA_OBJECT_UNTRACKED, append_script, program, arguments_template, script, escaping));
  if (!arguments) {
    vorna_trans_set_status(trans, 500);
    return 0;
  }
  // True when the command is nothing but the script: no argument template and no script appended
  // to a program. That is the one case in which query words may follow.
  bool executes_script = !arguments_template && !append_script;
  if (!php_style && executes_script) append_query_words(trans, arguments.get());
  // Both path variables are pointed at the script: for "/app/x.php", PATH_INFO becomes
  // "/app/x.php" and PATH_TRANSLATED the file behind it. A variable missing from the environment
  // gives "". This edits the finished environment, so it must come after both lists were merged.
  if (php_style) {
    vorna_string* name_value = vorna_nvlist_peek(env.get(), "SCRIPT_NAME");
    vorna_string* file_value = vorna_nvlist_peek(env.get(), "SCRIPT_FILENAME");
    vorna_nvlist_set(env.get(), "PATH_INFO", name_value ? vorna_string_text(name_value) : "");
    vorna_nvlist_set(env.get(), "PATH_TRANSLATED", file_value ? vorna_string_text(file_value) : "");
    // php-cgi refuses to run unless it sees this (its force-redirect check).
    if (!vorna_nvlist_peek(env.get(), "REDIRECT_STATUS")) vorna_nvlist_set(env.get(), "REDIRECT_STATUS", "200");
  }
  string_ref directory = string_ref::adopt(vorna_trans_file_dir(trans));
  // Without an error file of the host's, failures go to the server's own output.
  vorna_cgi_run(trans, arguments.get(), env.get(), directory ? vorna_string_text(directory.get()) : nullptr,
                error_file ? error_file : VORNA_CGI_LOG_STDERR, 0, int32_t(timeout_ms));
  return 1;
}

// Fills the settings from the host first and from the interpreter second. The texts, address,
// environment and error file are lent from the record, the interpreter and the program, so the
// settings must not outlive them. Prestarting uses the same function, which gives a process
// started ahead the same key and file as one started for a request.
vorna_fcgi_settings vorna_scripting_fcgi_settings(const vorna_scripting_host* record, const vorna_interpreter* in,
                                                  const char* program, uint32_t local_sockets) {
  vorna_fcgi_settings settings{};
  settings.file = program;
  settings.environment = record->environment;
  settings.timeout_ms = record->fcgi_timeout;
  settings.io_timeout_ms = record->fcgi_io_timeout;
  settings.debug_level = record->fcgi_debug_level;
  settings.error_file = record->fcgi_error_file;
  settings.local_sockets = local_sockets;
  settings.key = no_key;
  if (!in) return settings;
  settings.file = in->file ? vorna_string_text(in->file) : "";
  settings.arguments = text_of(in->arguments);
  settings.type = in->type;
  settings.local_sockets = in->local_sockets;
  settings.address = in->remote_address ? &in->remote_address->value : nullptr;
  settings.port = in->remote_port;
  settings.socket_path = text_of(in->socket_path);
  settings.key = in->key;
  // An empty name counts as none, so the client sees either null or a usable path.
  settings.monitored_file = in->monitoredfile && vorna_string_length(in->monitoredfile) ? text_of(in->monitoredfile)
                                                                                         : nullptr;
  return settings;
}

uint32_t vorna_scripting_hook_run(vorna_trans* trans, void*) { return vorna_scripting_dispatch(trans, 0); }

uint32_t vorna_scripting_hook_run_unchecked(vorna_trans* trans, void*) { return vorna_scripting_dispatch(trans, 1); }

// Acts on status 404 alone; an answer with another status passes untouched. An interpreter without
// an existence check thus still gets URLs for which no file was found.
uint32_t vorna_scripting_hook_not_found(vorna_trans* trans, void*) {
  if (vorna_trans_status(trans) != 404) return VORNA_HOOK_CONTINUE;
  return vorna_scripting_dispatch(trans, 1);
}

uint32_t vorna_scripting_hook_patterns(vorna_trans* trans, void*) {
  vorna_scripting_host* record = trans ? vorna_scripting_host_get(vorna_trans_vhost(trans)) : nullptr;
  if (!record || !trans->path) return VORNA_HOOK_CONTINUE;
  vorna_script_path* path = find_path(record, trans->path, false);
  if (!path) return VORNA_HOOK_CONTINUE;
  vorna_interpreter* in = path->interpreter >= 0 ? interpreter_at(record, uint32_t(path->interpreter)) : nullptr;
  vorna_array* patterns = in ? in->path_info_patterns : record->path_info_patterns;
  // An empty list leaves the transaction's path info mode as it was. The hook never ends the
  // request; it only prepares how the path is split.
  if (vorna_array_count(patterns)) vorna_trans_set_path_info_mode(trans, patterns);
  return VORNA_HOOK_CONTINUE;
}
