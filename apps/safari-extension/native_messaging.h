// The browsers' native-messaging framing: each message is a 32-bit length
// in the machine's own byte order, then that many bytes of UTF-8 JSON. The
// extension's host reads the page info from the browser this way, and
// hands it on to the popover process in the same form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// A page's title and address need far less; a larger length is taken for
// broken framing rather than waited for.
constexpr size_t max_native_message = 1024 * 1024;

enum class native_read { message, end, bad };

struct native_message {
  native_read state = native_read::end;
  std::string body;   // the JSON text, when state is message
  std::string error;  // what was wrong, when state is bad
};

// Reads one message from the descriptor. End is a stream closed before
// its first byte; a stream closed inside a message, or a length of zero or
// above the bound, is bad.
native_message read_native_message(int fd);
bool write_native_message(int fd, std::string_view body);

struct page_info {
  std::string title;
  std::string url;
};

// The page info the extension sends: a JSON object whose "title" and "url"
// are strings; either may be missing (a page without a title), which reads
// as empty. Nothing for anything else.
std::optional<page_info> read_page_info(std::string_view json, std::string& error);
std::string page_info_json(const page_info& page);

// The host's answers to the browser.
std::string native_ok_reply();
std::string native_error_reply(std::string_view error);

}  // namespace orvane
