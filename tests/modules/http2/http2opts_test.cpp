/*
 * Checks which requests the module sends back from HTTP/2 to HTTP/1.1. Each row configures a host,
 * counts the check hooks this registered and runs the check on its paths twice, first as an
 * HTTP/1.x request and then with a stream attached; a refusal has to finish the request and mark
 * its stream as reset.
 */
#include "modules/http2/http2opts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/hook.h"
#include "modules/module_test.h"
#include "http/trans.h"

namespace {

class http2opts : public vorna_test::module_test {
 protected:
  void SetUp() override {
    module_test::SetUp();
    install({&vorna_http2opts_module});
  }
};

TEST_F(http2opts, scripts_that_write_their_own_head_need_http11_by_default) {
  // A list of one's own replaces the default one: once /legacy/ is named, nph- scripts pass again.
  // Disabling the module registers no check, even with a list present.
  struct row {
    const char* section;
    uint32_t checks;
    std::vector<std::pair<const char*, bool>> paths;  // path, whether it requires HTTP/1.1
  } rows[] = {
      {"<http2/>", 1, {{"/cgi-bin/nph-test", true}, {"/cgi-bin/test", false}}},
      {"<http2><disabled>yes</disabled><http11required><allow>/x</allow></http11required></http2>", 0, {}},
      {"<http2><http11required><allow>/legacy/</allow></http11required></http2>",
       1,
       {{"/legacy/a", true}, {"/cgi-bin/nph-test", false}}},
  };
  for (const row& r : rows) {
    vorna_vhost* host = lone_host();
    ASSERT_EQ(configure_host(host, r.section), 1) << r.section;
    EXPECT_EQ(vorna_hook_list_count(host->hooks[VORNA_HOST_HOOK_CHECK]), r.checks) << r.section;
    for (const auto& [path, required] : r.paths) {
      vorna_trans* trans = request(host, path);
      // Over HTTP/1.x nothing changes, whatever the path.
      EXPECT_EQ(vorna_http2opts_check(trans, nullptr), VORNA_HOOK_CONTINUE) << path;
      // A stream of its own (never looked into by the check) makes it an
      // HTTP/2 request.
      int stream = 0;
      trans->h2_stream = reinterpret_cast<vorna_h2_stream*>(&stream);
      EXPECT_EQ(vorna_http2opts_check(trans, nullptr), required ? VORNA_HOOK_FINISH : VORNA_HOOK_CONTINUE) << path;
      EXPECT_EQ(trans->stream_reset, required ? 1u : 0u) << path;
      // The stream is a local variable, so the request must let go of it before the variable ends.
      trans->h2_stream = nullptr;
    }
  }
}

}  // namespace
