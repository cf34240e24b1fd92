// The ISAPI host without a server: loading and shutting down the test
// extension, the list that shares it, and the callbacks an extension calls,
// on internal transactions whose output the test catches.
#include "gateways/isapi/isapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "gateways/output_capture.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"

namespace {

using trans_ref = vorna::ref<vorna_trans>;

// The path has to contain a "/" with a lowercase letter after it, since the case test builds a
// second path by raising the first letter of the file name.
const std::string extension_library = VORNA_TEST_ISAPI;

using gateway_test::capture;
using gateway_test::captured;

std::string response_header(vorna_trans* trans, const char* name) {
  auto value = vorna::ref<vorna_string>::adopt(vorna_trans_response_header(trans, name));
  return value ? std::string(vorna_string_view(value.get())) : "<none>";
}

// Holds one host, one current transaction and one request record. conn_.trans only borrows the
// transaction held by trans_, so a new request() leaves the record pointing at the old one until
// connection() sets it again.
class isapi_host : public vorna_test::scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    // The output routines write through this pointer without checking it, so it must be set before
    // a transaction produces output.
    capture = &out_;
    host_ = vorna::ref<vorna_vhost>::adopt(vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, root_.c_str()));
    ASSERT_TRUE(host_);
    // Names the file in which the test extension notes its load, version and shutdown events. It
    // has to be set before the library loads, because the attach event is the first one written.
    setenv("VORNA_TEST_ISAPI_EVENTS", path("events.txt").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VORNA_TEST_ISAPI_EVENTS");
    // The environment doubles as the sign that connection() has run: without it the parser was
    // never initialised and must not be cleared. The parser goes before the transaction it was set
    // up with.
    if (conn_.environment) vorna_cgi_header_parser_clear(&conn_.parser);
    vorna_drop(conn_.environment);
    trans_.reset();
    host_.reset();
    capture = nullptr;
    scratch_folder_test::TearDown();
  }

  // Replaces the transaction of an earlier call. The pointer returned is borrowed from trans_ and
  // holds until the next request() or TearDown; it is null when creation fails, so callers assert
  // on it.
  vorna_trans* request(const char* uri) {
    trans_ = trans_ref::adopt(vorna_trans_create_internal(nullptr, 0, "GET", uri, nullptr, 0, host_.get(), nullptr));
    if (trans_) gateway_test::capture_output(trans_.get());
    return trans_.get();
  }

  // A request record as the host prepares it, for calling the callbacks
  // directly.
  vorna_isapi_conn* connection(uint32_t type = VORNA_ISAPI_TYPE_STANDARD) {
    if (!request("/run.dll?q=1")) return nullptr;
    conn_.trans = trans_.get();
    conn_.type = type;
    // Overwrites the pointer without releasing an older list. A test that calls connection() again
    // must first clear the parser and drop the environment, as the table tests do at the top of
    // their loops.
    conn_.environment = vorna_nvlist_new(0);
    vorna_nvlist_add(conn_.environment, "QUERY_STRING", "q=1");
    vorna_nvlist_add(conn_.environment, "HTTP_ACCEPT", "text/plain");
    vorna_cgi_header_parser_init(&conn_.parser, trans_.get());
    return &conn_;
  }

  // The callback takes the length by address, so a local copy is passed. Only the callback's
  // result is returned, not what it left in the size.
  BOOL write(const std::string& bytes) {
    DWORD size = DWORD(bytes.size());
    return vorna_isapi_write_client(&conn_, const_cast<char*>(bytes.data()), &size, 0);
  }

  captured out_;
  vorna::ref<vorna_vhost> host_;
  trans_ref trans_;
  vorna_isapi_conn conn_{};
};

// Two requests go through one list, and the events file shows when the library is attached, asked
// for its version, terminated and detached.
TEST_F(isapi_host, a_library_loads_once_and_shuts_down_with_force_when_the_list_goes) {
  vorna_isapi_list* list = vorna_isapi_list_create(nullptr);
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(request("/app/run.isx?do=count"), nullptr);
    EXPECT_EQ(vorna_isapi_run(trans_.get(), list, extension_library.c_str(), 0, nullptr, 0, nullptr), 1);
    // Both rounds expect counts of 1, so the second request must reuse the loaded library. The
    // body is emptied afterwards, because the capture appends and the next round compares the
    // whole text.
    EXPECT_EQ(out_.body, "versions=1 attaches=1 file=" + extension_library + "\n");
    out_.body.clear();
  }
  // Finding a record adds no hold, as the count of 1 read right after it shows. The pointer must
  // not be used once the list is released.
  vorna_isapi_extension* record = vorna_isapi_find(list, extension_library.c_str());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->use_count, 1u);  // the list's own hold; the requests gave theirs back
  EXPECT_STREQ(record->version.lpszExtensionDesc, "vorna test extension");
  EXPECT_EQ(content("events.txt"), "attach\nversion\n");
  // The events compared before this line prove that the end of a request does not unload the
  // library. Releasing the list does, and terminate has to come before detach, while the
  // extension's code is still mapped.
  vorna_object_release(list);
  EXPECT_EQ(content("events.txt"), "attach\nversion\nterminate 2\ndetach\n");
}

TEST_F(isapi_host, paths_that_differ_only_in_case_name_two_libraries) {
  vorna_isapi_list* list = vorna_isapi_list_create(nullptr);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(request("/x"), nullptr);
  // Run only for its side effect of putting the library in the list, so the result is not checked.
  vorna_isapi_run(trans_.get(), list, extension_library.c_str(), 0, nullptr, 0, nullptr);
  std::string other_case = extension_library;
  size_t slash = other_case.rfind('/');
  // Turns a name such as "/lib/x.so" into "/lib/X.so". The cast matters because toupper is
  // undefined for negative char values.
  other_case[slash + 1] = char(std::toupper(static_cast<unsigned char>(other_case[slash + 1])));
  EXPECT_NE(vorna_isapi_find(list, extension_library.c_str()), nullptr);
  EXPECT_EQ(vorna_isapi_find(list, other_case.c_str()), nullptr);
  vorna_object_release(list);
}

// A missing library is tried twice: by a direct load, which must give a reason naming the file and
// leave both handles null, and through a list, where the client gets a 500 and no record stays
// behind.
TEST_F(isapi_host, a_failed_load_gives_the_reason_and_leaves_nothing_loaded) {
  vorna_isapi_extension record{};
  char reason[256] = "";
  EXPECT_EQ(vorna_isapi_load(&record, nullptr, path("none.so").c_str(), reason, sizeof reason), 0);
  EXPECT_NE(std::strstr(reason, "none.so"), nullptr) << reason;
  EXPECT_EQ(record.library, nullptr);
  EXPECT_EQ(record.file, nullptr);

  vorna_isapi_list* list = vorna_isapi_list_create(nullptr);
  ASSERT_NE(request("/x"), nullptr);
  vorna_isapi_run(trans_.get(), list, path("none.so").c_str(), 0, nullptr, 0, nullptr);
  EXPECT_EQ(vorna_trans_status(trans_.get()), 500);
  EXPECT_EQ(vorna_isapi_find(list, path("none.so").c_str()), nullptr);
  vorna_object_release(list);
}

TEST_F(isapi_host, server_variables_from_the_environment_and_the_table_of_known_names) {
  ASSERT_NE(connection(), nullptr);
  // The size goes in as the room in the buffer and comes back as size_after. A null value means
  // that the buffer is not looked at.
  struct variable_case {
    const char* name;
    DWORD size;
    BOOL result;
    int error;
    DWORD size_after;
    const char* value;
  };
  // Sizes count the zero byte: "q=1" needs 4 and "text/plain" needs 11. Names in the environment
  // match in either case, but the table of known names does not ignore it: SERVER_SOFTWARE, absent
  // from the environment, gives an empty value, while server_software fails with EIO. An absent
  // HTTP_ name is also an empty success.
  const std::vector<variable_case> cases = {
      {"QUERY_STRING", 64, 1, 0, 4, "q=1"},
      {"query_string", 64, 1, 0, 4, "q=1"},
      {"HTTP_X_ABSENT", 64, 1, 0, 1, ""},
      {"SERVER_SOFTWARE", 64, 1, 0, 1, ""},
      {"server_software", 64, 0, EIO, 64, nullptr},
      {"NOT_A_VARIABLE", 64, 0, EIO, 64, nullptr},
      // No room for the zero byte: the size tells what the value needs.
      {"QUERY_STRING", 3, 0, ESRCH, 4, nullptr},
      {"HTTP_ACCEPT", 0, 0, ESRCH, 11, nullptr},
  };
  for (const variable_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.size));
    char buffer[64];
    // Filling the buffer with 'x' keeps a value written without its zero byte from looking
    // terminated by chance.
    std::memset(buffer, 'x', sizeof buffer);
    DWORD size = c.size;
    errno = 0;
    EXPECT_EQ(vorna_isapi_get_server_variable(&conn_, const_cast<char*>(c.name), buffer, &size), c.result);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(size, c.size_after);
    if (c.value) {
      EXPECT_STREQ(buffer, c.value);
    }
  }
}

TEST_F(isapi_host, status_and_header_texts_make_the_response_head) {
  struct head_case {
    const char* what;
    const char* status;
    const char* header;
    BOOL result;
    int32_t code;
    bool sent_at_once;
    const char* location;
  };
  // A blank line at the end of the header text sends the head at once; without it the head waits.
  // A status line inside the header text wins over the status argument, so "200 OK" with a 403
  // line gives 403. In the last row the status is already set to 200 when the header line fails.
  const std::vector<head_case> cases = {
      {"nothing given", nullptr, nullptr, 1, 0, false, "<none>"},
      {"a redirect with its header", "302 Moved", "Location: http://e.invalid/\r\n\r\n", 1, 302, true,
       "http://e.invalid/"},
      {"a status alone waits for the body", "404 Gone", nullptr, 1, 404, false, "<none>"},
      {"a header alone is 200", nullptr, "X-A: b\r\n", 1, 200, false, "<none>"},
      {"a header text with its own status line", "200 OK", "HTTP/1.1 403 No\r\nX-A: b\r\n\r\n", 1, 403, true,
       "<none>"},
      {"a status out of range", "1200 Huge", nullptr, 0, 0, false, "<none>"},
      {"a bad header line", "200 OK", "no colon here\r\n", 0, 200, false, "<none>"},
  };
  for (const head_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a fresh record, and connection() would overwrite the old environment, so
    // parser and list are freed first. Resetting the capture matters too: a head flag left from an
    // earlier row would pass for a head sent at once.
    if (conn_.environment) vorna_cgi_header_parser_clear(&conn_.parser);
    vorna_drop(conn_.environment);
    conn_ = vorna_isapi_conn{};
    out_ = captured{};
    ASSERT_NE(connection(), nullptr);
    EXPECT_EQ(vorna_isapi_parse_status(&conn_, c.status, c.status ? uint32_t(std::strlen(c.status)) : 0, c.header,
                                       c.header ? uint32_t(std::strlen(c.header)) : 0),
              c.result);
    EXPECT_EQ(vorna_trans_status(trans_.get()), c.code);
    EXPECT_EQ(out_.head, c.sent_at_once);
    EXPECT_EQ(response_header(trans_.get(), "Location"), c.location);
  }
}

TEST_F(isapi_host, body_bytes_after_a_head_that_waited_are_body_not_headers) {
  ASSERT_NE(connection(), nullptr);
  EXPECT_EQ(vorna_isapi_parse_status(&conn_, "201 Made", 8, nullptr, 0), 1);
  EXPECT_FALSE(out_.head);
  // The first write sends the waiting head and then its own bytes. Although they have the form of
  // a header line, they must reach the body unchanged.
  EXPECT_EQ(write("Looks: like a header\r\n"), 1);
  EXPECT_TRUE(out_.head);
  EXPECT_EQ(vorna_trans_status(trans_.get()), 201);
  EXPECT_EQ(out_.body, "Looks: like a header\r\n");
  // Later writes pass unchanged; a head cannot be sent twice.
  EXPECT_EQ(write("\r\n\r\nmore"), 1);
  EXPECT_EQ(out_.body, "Looks: like a header\r\n\r\n\r\nmore");
  EXPECT_EQ(vorna_isapi_parse_status(&conn_, "200 OK", 6, nullptr, 0), 0);
}

TEST_F(isapi_host, an_activeperl_script_status_is_sniffed_from_its_first_output) {
  struct sniff_case {
    const char* what;
    std::vector<std::string> writes;
    int32_t status;
    std::string body;
  };
  // Only a number followed by more text is taken as the status, since digits at the end of a write
  // might be cut off: "ab 123" is dropped and the next write supplies 201. The version digits in
  // "HTTP/1.0 404" are not mistaken for the status.
  const std::vector<sniff_case> cases = {
      {"its own status line", {"HTTP/1.0 404 Not here\r\nX-A: b\r\n\r\nbody"}, 404, "body"},
      {"output without a number is dropped", {"nothing yet", "Status line 302 x\r\nLocation: http://e.invalid/a\r\n\r\n"}, 302, ""},
      {"digits at the very end do not count", {"ab 123", "HTTP/1.1 201 Made\r\n\r\nok"}, 201, "ok"},
  };
  for (const sniff_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (conn_.environment) vorna_cgi_header_parser_clear(&conn_.parser);
    vorna_drop(conn_.environment);
    conn_ = vorna_isapi_conn{};
    out_ = captured{};
    ASSERT_NE(connection(VORNA_ISAPI_TYPE_ACTIVEPERL), nullptr);
    // Each write must report success, even when its bytes are dropped, so the script carries on.
    for (const std::string& piece : c.writes) EXPECT_EQ(write(piece), 1);
    EXPECT_EQ(vorna_trans_status(trans_.get()), c.status);
    EXPECT_EQ(out_.body, c.body);
  }
}

TEST_F(isapi_host, refused_support_requests_name_themselves_in_the_trace) {
  ASSERT_NE(connection(), nullptr);
  auto trace = vorna::ref<vorna_file>::adopt(
      vorna_file_open(path("isapi.log").c_str(), VORNA_FILE_CREATE | VORNA_FILE_AT_END, VORNA_OBJECT_LOCKED));
  ASSERT_TRUE(trace);
  // The record borrows the file, so trace has to stay alive for as long as callbacks may write to
  // it.
  conn_.error_file = trace.get();
  conn_.debug_level = VORNA_ISAPI_TRACE_REFUSED;
  conn_.request_number = 7;
  // One code with a known name and one without: the log shows the first as name/number and the
  // second as the bare number.
  for (DWORD code : {HSE_REQ_TRANSMIT_FILE, DWORD(4242)}) {
    errno = 0;
    EXPECT_EQ(vorna_isapi_server_support(&conn_, code, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EPERM);
  }
  // Handled requests are traced from level 2 only.
  EXPECT_EQ(vorna_isapi_server_support(&conn_, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(content("isapi.log"),
            "Module: None\tURI: /run.dll?q=1\tRequest #7\tUnsupported Callback "
            "ServerSupportFunction(dwHSERequest=HSE_REQ_TRANSMIT_FILE/1006)\n"
            "Module: None\tURI: /run.dll?q=1\tRequest #7\tUnsupported Callback "
            "ServerSupportFunction(dwHSERequest=4242)\n");
}

}  // namespace
