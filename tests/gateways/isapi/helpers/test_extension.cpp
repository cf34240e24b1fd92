// An ISAPI extension for the tests: what it does depends on the query's
// "do=" word, and every answer reports what the server handed over, so that
// a test sees the control block and the callbacks from the extension's side.
// With VORNA_TEST_ISAPI_EVENTS set it appends its life events (attach,
// version, terminate, detach) to that file.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateways/isapi/isapi_interface.h"

// Requests enter at HttpExtensionProc, which sends .plx scripts to run_script and everything else
// to answer, where the query word picks a branch. The branches call back into the server through
// the control block and mostly print the results as text, so that a test can compare them. Two
// counters and the optional event file are what outlives a request. The macro gives the entry
// points C linkage and default visibility, so that they can be looked up by their plain names.
#define EXPORTED extern "C" __attribute__((visibility("default")))

namespace {

// Atomic so that calls on several threads are counted correctly; the "count" answer reports both
// numbers.
std::atomic<int> versions{0};
std::atomic<int> attaches{0};

// Opens, appends and closes for every event, so no descriptor stays open between events. An unset
// or empty variable turns the log off, and a failed open drops the event silently, leaving the
// request unaffected.
void note_event(const std::string& event) {
  const char* file = std::getenv("VORNA_TEST_ISAPI_EVENTS");
  if (!file || !*file) return;
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = event + "\n";
  // Event and newline go out in one write, which with O_APPEND puts the line at the current end of
  // the file. The result is deliberately ignored.
  [[maybe_unused]] ssize_t written = write(fd, line.data(), line.size());
  close(fd);
}

// Asks the dynamic linker which loaded object holds the address of note_event, which yields the
// path this library was loaded from, or "?" if the lookup fails.
std::string own_file() {
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(&note_event), &info) && info.dli_fname ? info.dli_fname : "?";
}

bool write_text(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
  DWORD size = DWORD(text.size());
  return ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &size, 0) != 0;
}

// The head goes out as ordinary output, ended by its blank line, so it has to be written before
// the body. Callers build the body as an argument, so their callbacks have run before anything is
// sent.
void write_page(EXTENSION_CONTROL_BLOCK* ecb, const std::string& body) {
  write_text(ecb, "Content-Type: text/plain\r\nX-Ext: test\r\n\r\n");
  write_text(ecb, body);
}

std::string action(const EXTENSION_CONTROL_BLOCK* ecb) {
  std::string query = ecb->lpszQueryString;
  if (query.rfind("do=", 0) != 0) return "";
  // For "do=vars&x=1" the ampersand is at 7, so 7 - 3 = 4 characters are taken: "vars". Without an
  // ampersand the rest of the query is the word.
  return query.substr(3, query.find('&') == std::string::npos ? std::string::npos : query.find('&') - 3);
}

// The size goes in as the room offered and is printed as the server left it, after failures too.
// errno is cleared first and saved straight after the call, before building strings can change it.
std::string variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, DWORD size) {
  std::string buffer(size, '\0');
  errno = 0;
  DWORD given = size;
  BOOL ok = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), buffer.data(), &given);
  int error = errno;
  if (ok) return std::string(name) + ": ok \"" + buffer.c_str() + "\" size=" + std::to_string(given) + "\n";
  return std::string(name) + ": failed errno=" + std::to_string(error) + " size=" + std::to_string(given) + "\n";
}

// The names mix request data, a header that may be absent, an unknown name and a lower-case
// spelling. The last lookup offers exactly the query's length: "do=vars" gets 7 bytes where 8 are
// needed.
std::string variables(EXTENSION_CONTROL_BLOCK* ecb) {
  std::string body;
  for (const char* name : {"QUERY_STRING", "REQUEST_METHOD", "HTTP_USER_AGENT", "HTTP_X_NOT_SENT", "SITE_NAME",
                           "REMOTE_USER", "NO_SUCH_NAME", "http_user_agent"})
    body += variable(ecb, name, 256);
  // No room for the terminating zero byte.
  body += "short " + variable(ecb, "QUERY_STRING", DWORD(std::strlen(ecb->lpszQueryString)));
  return body;
}

// Echoes the body: the prefetched part, then the rest as ReadClient gives
// it, with what arrived how in the response head.
void echo_body(EXTENSION_CONTROL_BLOCK* ecb) {
  // Built from pointer and length, so zero bytes in the body survive.
  std::string body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  int reads = 0;
  while (body.size() < ecb->cbTotalBytes) {
    char piece[8192];
    // Reset on every round, because ReadClient replaces it with the number of bytes delivered.
    DWORD size = sizeof piece;
    // Zero bytes count as the end; otherwise a body shorter than announced would keep the loop
    // running forever.
    if (!ecb->ReadClient(ecb->ConnID, piece, &size) || size == 0) break;
    body.append(piece, size);
    ++reads;
  }
  std::string status = "200 OK";
  // X-Zero-After prints the byte at index cbAvailable, so the server's buffer must hold one byte
  // beyond the prefetched part.
  std::string header = "Content-Type: application/octet-stream\r\nX-Total: " + std::to_string(ecb->cbTotalBytes) +
                       "\r\nX-Available: " + std::to_string(ecb->cbAvailable) +
                       "\r\nX-Zero-After: " + std::to_string(ecb->lpbData[ecb->cbAvailable]) +
                       "\r\nX-Reads: " + std::to_string(reads) + "\r\n\r\n";
  // The structure points into both strings, which must stay alive and unchanged until the call
  // returns.
  HSE_SEND_HEADER_EX_INFO info{status.c_str(), header.c_str(), DWORD(status.size()), DWORD(header.size()), 1};
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
  write_text(ecb, body);
}

// errno tells why a call failed; after a success it means nothing.
std::string support_answer(EXTENSION_CONTROL_BLOCK* ecb, DWORD request, void* buffer, DWORD* size, DWORD* type) {
  errno = 0;
  BOOL ok = ecb->ServerSupportFunction(ecb->ConnID, request, buffer, size, type);
  // Saved at once, since the string building below may allocate and alter errno.
  int error = errno;
  return "result=" + std::to_string(ok) + (ok ? "" : " errno=" + std::to_string(error));
}

std::string mappings(EXTENSION_CONTROL_BLOCK* ecb) {
  std::string body;
  for (const char* url : {"images/a.gif", "/hello.txt", ""}) {
    char buffer[1024];
    // The buffer works both ways: the URL goes in and the path comes back in its place. It
    // therefore has the full 1024 bytes, not just the URL's length.
    std::snprintf(buffer, sizeof buffer, "%s", url);
    DWORD size = sizeof buffer;
    // The call has a statement of its own because the operands of + have no fixed order; inside
    // the expression below, the buffer might be read before it is filled.
    std::string result = support_answer(ecb, HSE_REQ_MAP_URL_TO_PATH, buffer, &size, nullptr);
    body += std::string("map \"") + url + "\" " + result + " path=" + buffer + " size=" + std::to_string(size) + "\n";
  }
  // Zeroed so that the fields printed below are defined even if the call fails.
  HSE_URL_MAPEX_INFO info{};
  char url[] = "/sub/";
  // This request returns its structure through the last parameter, hence the cast; the size is not
  // used.
  std::string result = support_answer(ecb, HSE_REQ_MAP_URL_TO_PATH_EX, url, nullptr, reinterpret_cast<DWORD*>(&info));
  body += "mapex " + result + " path=" + info.lpszPath + " flags=" + std::to_string(info.dwFlags) +
          " matching_path=" + std::to_string(info.cchMatchingPath) +
          " matching_url=" + std::to_string(info.cchMatchingURL) + "\n";
  return body;
}

std::string connection_state(EXTENSION_CONTROL_BLOCK* ecb) {
  // Starting at -1, which is neither true nor false, makes it visible when the server leaves a
  // value unset.
  BOOL keep = -1, connected = -1;
  std::string body = "keep " + support_answer(ecb, HSE_REQ_IS_KEEP_CONN, &keep, nullptr, nullptr);
  body += " value=" + std::to_string(keep) + "\n";
  std::string result = support_answer(ecb, HSE_REQ_IS_CONNECTED, &connected, nullptr, nullptr);
  return body + "connected " + result + " value=" + std::to_string(connected) + "\n";
}

// Run as an ActivePerl-style interpreter: the script file is printed as the
// script's whole output, its own status line first.
DWORD run_script(EXTENSION_CONTROL_BLOCK* ecb) {
  char file[1024];
  DWORD size = sizeof file;
  // Without a script path nothing has been written yet, so the error status is the extension's
  // whole answer.
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("SCRIPT_FILENAME"), file, &size)) return HSE_STATUS_ERROR;
  std::string text;
  if (FILE* script = std::fopen(file, "rb")) {
    char piece[4096];
    // Reads in binary pieces and appends by count, so the text reaches the server unchanged, zero
    // bytes included.
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, script)) > 0;) text.append(piece, n);
    std::fclose(script);
  }
  // A first write with no status in it is dropped by the server.
  write_text(ecb, "no number in this");
  write_text(ecb, text);
  return HSE_STATUS_SUCCESS;
}

// Just "error" reports failure, and it does so without writing anything. A missing or unknown word
// falls through to the last branch, which describes the request itself.
DWORD answer(EXTENSION_CONTROL_BLOCK* ecb) {
  std::string what = action(ecb);
  if (what == "vars") {
    write_page(ecb, variables(ecb));
  } else if (what == "post") {
    echo_body(ecb);
  } else if (what == "redirect") {
    char header[] = "Location: http://elsewhere.invalid/next\r\nX-Ext: redirect\r\n\r\n";
    // The status line travels in the buffer parameter and the headers in the last one, cast to
    // DWORD*. The text written afterwards becomes the body.
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("302 Moved"), nullptr,
                               reinterpret_cast<DWORD*>(header));
    write_text(ecb, "moved on");
  } else if (what == "localredirect") {
    char header[] = "Location: /hello.txt\r\n\r\n";
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("302 Found"), nullptr,
                               reinterpret_cast<DWORD*>(header));
    write_text(ecb, "found");
  } else if (what == "sendurl") {
    char url[] = "/hello.txt";
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, url, nullptr, nullptr);
  } else if (what == "local") {
    char url[] = "/hello.txt";
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL, url, nullptr, nullptr);
  } else if (what == "status") {
    // Without a head of its own the response takes this status.
    ecb->dwHttpStatusCode = 201;
  } else if (what == "error") {
    return HSE_STATUS_ERROR;
  } else if (what == "refused") {
    write_page(ecb, "transmit " + support_answer(ecb, HSE_REQ_TRANSMIT_FILE, nullptr, nullptr, nullptr) + "\n");
  } else if (what == "map") {
    write_page(ecb, mappings(ecb));
  } else if (what == "connection") {
    write_page(ecb, connection_state(ecb));
  } else if (what == "log") {
    std::snprintf(ecb->lpszLogData, sizeof ecb->lpszLogData, "%s", "logged by the extension");
    char appended[] = "appended";
    // The length leaves out the terminating zero: sizeof is 9, so 8 is passed.
    DWORD size = sizeof appended - 1;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_APPEND_LOG_PARAMETER, appended, &size, nullptr);
    write_page(ecb, "logged");
  } else if (what == "count") {
    write_page(ecb, "versions=" + std::to_string(versions.load()) + " attaches=" + std::to_string(attaches.load()) +
                        " file=" + own_file() + "\n");
  } else {
    write_page(ecb, std::string("method=") + ecb->lpszMethod + " query=" + ecb->lpszQueryString +
                        " info=" + ecb->lpszPathInfo + " type=" + ecb->lpszContentType +
                        " total=" + std::to_string(ecb->cbTotalBytes) + " size=" + std::to_string(ecb->cbSize) +
                        " version=" + std::to_string(ecb->dwVersion >> 16) + "\n");
  }
  return HSE_STATUS_SUCCESS;
}

}  // namespace

EXPORTED BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  // The major version sits in the high 16 bits and the minor in the low ones; the default answer
  // shifts by 16 to print the server's major version.
  version->dwExtensionVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  std::snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "%s", "vorna test extension");
  ++versions;
  note_event("version");
  return 1;
}

EXPORTED DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  char file[1024];
  DWORD size = sizeof file;
  // The file buffer is read only after a successful lookup; a failed one leads to answer. The
  // match accepts ".plx" anywhere in the path, not just at its end.
  if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("SCRIPT_FILENAME"), file, &size) &&
      std::strstr(file, ".plx"))
    return run_script(ecb);
  return answer(ecb);
}

EXPORTED BOOL TerminateExtension(DWORD flags) {
  note_event("terminate " + std::to_string(flags));
  return 1;
}

// An ELF loader gives this name no special meaning, so attach and detach are noted when the host
// calls it. Other reasons are accepted without an event.
EXPORTED BOOL DllMain(void*, DWORD reason, void*) {
  if (reason == VORNA_ISAPI_PROCESS_ATTACH) {
    ++attaches;
    note_event("attach");
  } else if (reason == VORNA_ISAPI_PROCESS_DETACH) {
    note_event("detach");
  }
  return 1;
}
