// A host's "scripting" element read into its record: script paths,
// interpreters with their keys and shared pool parameters, environment, the
// routines registered, and the entries that fail or are skipped.
#include "gateways/scripting/scripting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/conf_fixture.h"
#include "http/hook.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/vhost.h"
#include "modules/host_id/host_id.h"
#include "runtime/array.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using host_ref = vorna::ref<vorna_vhost>;

// A null string reads "<null>", so comparing with "" also proves that the string exists.
std::string text(const vorna_string* string) { return string ? std::string(vorna_string_view(string)) : "<null>"; }

// Keeps the array's order, so comparisons check the sequence as well as the contents.
std::vector<std::string> texts(vorna_array* array) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < vorna_array_count(array); ++i)
    out.push_back(text(static_cast<vorna_string*>(vorna_array_get(array, i))));
  return out;
}

// Sets up a server with its own scripting record and lets each test add hosts to it. Pool
// parameters live on the server, which is why a bare host is not enough here.
class scripting_config : public vorna_test::conf_test {
 protected:
  void SetUp() override {
    conf_test::SetUp();
    for (vorna_slot_registry*& registry : schemas_) registry = vorna_slot_registry_create(nullptr, 0);
    // All modules register in the schemas before any object receives one, since the schema decides
    // which slots an object has.
    ASSERT_EQ(vorna_hostid_install(schemas_), 1);
    ASSERT_EQ(vorna_scripting_server_register(schemas_), 1);
    ASSERT_EQ(vorna_scripting_register(schemas_), 1);
    server_ = vorna_server_create(nullptr, 0, 10);
    ASSERT_TRUE(server_);
    vorna_object_set_attribute_schema(server_, schemas_[VORNA_MODULE_SCHEMA_SERVER]);
    // Needs the schema set on the line before, and has to run before add_host() so that the
    // server's record is there when host records are made.
    ASSERT_EQ(vorna_scripting_server_create(server_), 1);
  }
  void TearDown() override {
    // Objects keep their schema to the end; detaching frees the records and
    // gives the registries back.
    for (const host_ref& host : hosts_) {
      // Each host leaves the server before its records are freed, so the server no longer lists a
      // host whose slots are gone. The registries are released last, after server and hosts have
      // given them up.
      vorna_server_remove_host(server_, host.get());
      vorna_object_set_attribute_schema(host.get(), nullptr);
    }
    hosts_.clear();
    vorna_object_set_attribute_schema(server_, nullptr);
    vorna_object_release(server_);
    for (vorna_slot_registry* registry : schemas_) vorna_object_release(registry);
    conf_test::TearDown();
  }

  // A host of the server with the configured host id, its record made.
  vorna_vhost* add_host(uint32_t index, uint32_t id) {
    host_ref host = host_ref::adopt(vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/"));
    // The host id and the scripting record are both kept in slots, so the schema has to come
    // before the calls that fill them.
    vorna_object_set_attribute_schema(host.get(), schemas_[VORNA_MODULE_SCHEMA_HOST]);
    EXPECT_EQ(vorna_server_add_host(server_, host.get()), 1);
    EXPECT_EQ(vorna_hostid_set(host.get(), index, id), 1);
    EXPECT_EQ(vorna_scripting_create(host.get()), 1);
    // The vector takes its own reference, and that keeps the returned plain pointer valid until
    // TearDown.
    hosts_.push_back(host);
    return host.get();
  }

  // Configures the host from the text inside its "scripting" element.
  int configure(vorna_vhost* host, const std::string& inside) {
    load("<?xml version=\"1.0\"?><root><scripting>" + inside + "</scripting></root>");
    // Leaves the cursor inside the "scripting" element, where vorna_scripting_configure starts
    // reading.
    EXPECT_EQ(vorna_conf_enter_path(&cursor, "root/scripting", 0), 1);
    return vorna_scripting_configure(host, &cursor);
  }

  static uint32_t routines(vorna_vhost* host, uint32_t list) { return vorna_hook_list_count(host->hooks[list]); }

  vorna_slot_registry* schemas_[VORNA_MODULE_SCHEMA_COUNT] = {};
  vorna_server* server_ = nullptr;
  std::vector<host_ref> hosts_;
};

TEST_F(scripting_config, a_disabled_host_registers_nothing_whatever_it_holds) {
  vorna_vhost* host = add_host(1, 0);
  // The path is well formed, yet no record of it is made: once the host reads as disabled, the
  // rest of the element is not taken in.
  EXPECT_EQ(configure(host, "<enabled>no</enabled><paths><path><vpath>/cgi-bin</vpath></path></paths>"), 1);
  EXPECT_EQ(routines(host, VORNA_HOST_HOOK_HANDLER), 0u);
  EXPECT_EQ(vorna_recarray_count(vorna_scripting_host_get(host)->paths), 0u);
  vorna_vhost* other = add_host(3, 1);
  // The counterpart: an enabled host gets a handler routine even with no paths or interpreters
  // configured.
  EXPECT_EQ(configure(other, "<enabled>yes</enabled>"), 1);
  EXPECT_EQ(routines(other, VORNA_HOST_HOOK_HANDLER), 1u);
}

TEST_F(scripting_config, interpreters_get_keys_and_both_hosts_of_an_element_share_their_parameters) {
  const std::string element =
      "<enabled>yes</enabled><interpreters>"
      "<interpreter><interface>2</interface><minprocesses>8</minprocesses><maxage>60</maxage><file>/usr/bin/php-cgi</file>"
      "<ext>php</ext></interpreter>"
      "<interpreter><file>/usr/bin/perl</file><arguments>-w %1</arguments><ext>pl</ext><ext>cgi</ext></interpreter>"
      "</interpreters>";
  // Both hosts carry host id 2, as the plain and the secure host of one configured element do. The
  // id is part of the interpreter keys, so equal ids lead to equal keys.
  vorna_vhost* plain = add_host(5, 2);
  vorna_vhost* secure = add_host(6, 2);
  ASSERT_EQ(configure(plain, element), 1);
  ASSERT_EQ(configure(secure, element), 1);
  vorna_scripting_host* record = vorna_scripting_host_get(plain);
  ASSERT_EQ(vorna_recarray_count(record->interpreters), 2u);
  auto* php = static_cast<vorna_interpreter*>(vorna_recarray_get(record->interpreters, 0));
  auto* perl = static_cast<vorna_interpreter*>(vorna_recarray_get(record->interpreters, 1));
  // A key is the host id shifted left by 16 bits, plus 1000, plus the interpreter's position. For
  // id 2 that is 131072 + 1000 = 132072 for the first and 132073 for the second.
  EXPECT_EQ(php->key, (2u << 16) + 1000);
  EXPECT_EQ(perl->key, (2u << 16) + 1001);
  EXPECT_EQ(php->fastcgi, 1u);
  EXPECT_EQ(text(php->file_extension), "");
  EXPECT_EQ(text(perl->arguments), "-w %1");
  EXPECT_EQ(texts(perl->extensions), (std::vector<std::string>{"pl", "cgi"}));
  vorna_recarray* table = vorna_scripting_server_get(server_)->pool_params;
  // The two hosts were given four interpreters between them, but the table holds two entries.
  ASSERT_EQ(vorna_recarray_count(table), 2u);
  auto* params = static_cast<vorna_fcgi_pool_params*>(vorna_recarray_get(table, 0));
  EXPECT_EQ(params->key, php->key);
  EXPECT_EQ(params->minprocesses, 8u);
  EXPECT_EQ(params->maxage, 60u);
  // Not set in the element, so this is the default, standing beside the two configured values.
  EXPECT_EQ(params->conservativetimeout, 1000u);
  // Compares pointers: the second host refers to the server's own table and has no copy.
  EXPECT_EQ(vorna_scripting_host_get(secure)->pool_params, table);
}

TEST_F(scripting_config, extensions_with_updatepaths_make_script_paths) {
  vorna_vhost* host = add_host(1, 0);
  // The interpreter has no "paths" element beside it, so the script paths found below come from
  // its extensions alone.
  ASSERT_EQ(configure(host,
                      "<enabled>yes</enabled><interpreters><interpreter><file>/bin/x</file><updatepaths>yes</updatepaths>"
                      "<checkexists>no</checkexists><ext>php</ext><ext>**</ext></interpreter></interpreters>"),
            1);
  vorna_scripting_host* record = vorna_scripting_host_get(host);
  ASSERT_EQ(vorna_recarray_count(record->paths), 2u);
  auto* first = static_cast<vorna_script_path*>(vorna_recarray_get(record->paths, 0));
  auto* second = static_cast<vorna_script_path*>(vorna_recarray_get(record->paths, 1));
  EXPECT_EQ(text(first->pattern), "/*.php");
  EXPECT_EQ(first->catch_all, 0u);
  EXPECT_EQ(text(second->pattern), "/");
  EXPECT_EQ(second->catch_all, 1u);
  // The path refers to its interpreter by position in the interpreters array, here the first.
  EXPECT_EQ(second->interpreter, 0);
  auto* in = static_cast<vorna_interpreter*>(vorna_recarray_get(record->interpreters, 0));
  // The PATH_INFO patterns are built from the same two extensions, but without the leading "/".
  EXPECT_EQ(texts(in->path_info_patterns), (std::vector<std::string>{"*.php", "**"}));
  // "checkexists" no: the not-found and the unchecked routines, and PATH_INFO
  // patterns on list 0.
  EXPECT_EQ(routines(host, VORNA_HOST_HOOK_AFTER), 1u);
  EXPECT_EQ(routines(host, VORNA_HOST_HOOK_HANDLER), 2u);
  EXPECT_EQ(routines(host, VORNA_HOST_HOOK_ACCESS), 1u);
}

TEST_F(scripting_config, paths_and_their_x_sendfile_roots) {
  vorna_vhost* host = add_host(1, 0);
  // Five entries make three records. "many" is not a number, so the first is skipped with an
  // error; the second has no vpath and is skipped silently. Neither fails the host.
  ASSERT_EQ(configure(host,
                      "<enabled>yes</enabled><paths>"
                      "<path><vpath>/bad/</vpath><type>many</type></path>"
                      "<path><xsendfilepath>/srv</xsendfilepath></path>"
                      "<path><vpath>/a/</vpath><xsendfile>yes</xsendfile></path>"
                      "<path><vpath>/b</vpath><type>1</type><outputbuffersize>8192</outputbuffersize></path>"
                      "<path><vpath>/c</vpath><xsendfile>yes</xsendfile><xsendfilepath>/srv/files//</xsendfilepath>"
                      "</path></paths>"),
            1);
  vorna_scripting_host* record = vorna_scripting_host_get(host);
  ASSERT_EQ(vorna_recarray_count(record->paths), 3u);
  auto path = [&](uint32_t i) { return static_cast<vorna_script_path*>(vorna_recarray_get(record->paths, i)); };
  // The final "/" of the vpath is removed, so "/a/" and "/a" give the same pattern.
  EXPECT_EQ(text(path(0)->pattern), "/a");
  // X-Sendfile is on for this path but no root was given, and that is kept as null and not as an
  // empty string.
  EXPECT_EQ(path(0)->xsendfile_root, nullptr);
  EXPECT_EQ(text(path(1)->pattern), "/b");
  // Type 1 sets both flags, FastCGI and local sockets.
  EXPECT_EQ(path(1)->fastcgi, 1u);
  EXPECT_EQ(path(1)->local_sockets, 1u);
  EXPECT_EQ(path(1)->output_buffer_size, 8192u);
  // All slashes at the end are cut, not just one: "/srv/files//" becomes "/srv/files".
  EXPECT_EQ(text(path(2)->xsendfile_root), "/srv/files");
  // Two paths ask for X-Sendfile, yet the routine is registered once for the host and not once for
  // each path.
  EXPECT_EQ(routines(host, VORNA_HOST_HOOK_PREHEADERS), 1u);
  EXPECT_EQ(routines(host, VORNA_HOST_HOOK_RANGE), 1u);
  // The skipped entry's error stays recorded.
  std::vector<std::string> errors = vorna_test::recorded_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Bad integer"), std::string::npos) << errors[0];
}

TEST_F(scripting_config, settings_defaults_and_the_environment) {
  vorna_vhost* host = add_host(1, 0);
  // Names of variables compare ignoring case, so "a" without a value replaces A=1. Two variables
  // remain, and A is empty.
  ASSERT_EQ(configure(host,
                      "<enabled>yes</enabled><cgi><timeout>5</timeout><useshebang>yes</useshebang></cgi>"
                      "<environment><var><name>A</name><value>1</value></var><var><name>a</name></var>"
                      "<var><name>B</name><value>2</value></var></environment>"),
            1);
  vorna_scripting_host* record = vorna_scripting_host_get(host);
  // Configured in seconds and kept in milliseconds, so 5 becomes 5000. The FastCGI timeouts are
  // not given and show their defaults, 120 and 30 seconds.
  EXPECT_EQ(record->cgi_timeout, 5000u);
  EXPECT_EQ(record->useshebang, 1u);
  EXPECT_EQ(record->fcgi_timeout, 120000u);
  EXPECT_EQ(record->fcgi_io_timeout, 30000u);
  ASSERT_EQ(vorna_nvlist_count(record->environment), 2u);
  EXPECT_EQ(text(vorna_nvlist_peek(record->environment, "A")), "");
  EXPECT_EQ(text(vorna_nvlist_peek(record->environment, "B")), "2");
}

TEST_F(scripting_config, values_that_fail_the_host) {
  struct failing_case {
    const char* name;
    std::string inside;
    const char* message;
  };
  // The message is part of each row, so a host that fails for some other reason does not pass. The
  // error file lies below /dev/null, which is no directory, so opening it fails whatever rights
  // the test runs with.
  const std::vector<failing_case> cases = {
      {"enabled not a Boolean", "<enabled>maybe</enabled>", "Bad Boolean"},
      {"interpreter maxage not a number",
       "<enabled>yes</enabled><interpreters><interpreter><maxage>old</maxage></interpreter></interpreters>",
       "Bad integer"},
      {"remote FastCGI at a host name",
       "<enabled>yes</enabled><interpreters><interpreter><interface>4</interface><addr>fcgi.example</addr>"
       "<port>9000</port></interpreter></interpreters>",
       "Invalid argument"},
      {"an error file that cannot be opened", "<enabled>yes</enabled><cgi><errorfile>/dev/null/cgi.log</errorfile></cgi>",
       "Not a directory"},
  };
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every case with an empty error list, so that the last error cannot come from an
    // earlier case.
    vorna_conferr_list_free();
    ASSERT_EQ(vorna_conferr_list_create(), 1);
    vorna_vhost* host = add_host(1, 0);
    EXPECT_EQ(configure(host, c.inside), 0);
    std::vector<std::string> errors = vorna_test::recorded_errors();
    // More than one error may be recorded for a failure; the last one has to name the cause.
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find(c.message), std::string::npos) << errors.back();
  }
  vorna_vhost* host = add_host(1, 0);
  // The same remote interpreter with a numeric address is accepted, which shows that the host name
  // alone made the earlier case fail.
  EXPECT_EQ(configure(host,
                      "<enabled>yes</enabled><interpreters><interpreter><interface>4</interface><addr>127.0.0.1</addr>"
                      "<port>9000</port></interpreter></interpreters>"),
            1);
}

}  // namespace
