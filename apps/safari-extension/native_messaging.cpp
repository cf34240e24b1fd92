/*
 * Frames messages on a file descriptor and converts page info to and from JSON. Reading takes two
 * steps: read_native_message checks the framing and returns the raw body, which read_page_info
 * then validates and parses. In the other direction page_info_json and the reply functions make
 * the bodies that write_native_message sends. Failures come back as a state, a false or an error
 * text, and nothing is kept between calls.
 */
#include "apps/safari-extension/native_messaging.h"

#include <json-glib/json-glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

namespace orvane {

namespace {

// How many bytes could be read before the stream ended.
size_t read_fully(int fd, char* into, size_t size) {
  size_t done = 0;
  // A pipe or socket may deliver less than was asked for, so reading goes on until the size is
  // reached. End of stream and a failed read both show up as a short count; an interrupted call is
  // retried.
  while (done < size) {
    ssize_t n = read(fd, into + done, size - done);
    if (n > 0)
      done += size_t(n);
    else if (n == 0 || errno != EINTR)
      break;
  }
  return done;
}

bool write_fully(int fd, const char* from, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, from, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += n;
    size -= size_t(n);
  }
  return true;
}

native_message bad(std::string error) { return {native_read::bad, {}, std::move(error)}; }

struct gobject_unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// A member as text: missing is empty, anything but a string is refused.
bool string_member(JsonObject* object, const char* name, std::string& into, std::string& error) {
  JsonNode* node = json_object_get_member(object, name);
  // A missing member and a JSON null both leave the target as it was, which is empty for a fresh
  // page_info.
  if (!node || JSON_NODE_HOLDS_NULL(node)) return true;
  if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING) {
    error = std::string("\"") + name + "\" is not a string";
    return false;
  }
  // The node keeps its string; the assignment copies it, so the page outlives the parser.
  into = json_node_get_string(node);
  return true;
}

// The callback runs between the object's begin and end and must add a name before each value. The
// builder escapes the text, so quotes in a title cannot break the JSON.
std::string object_json(const std::function<void(JsonBuilder*)>& members) {
  std::unique_ptr<JsonBuilder, gobject_unref> builder(json_builder_new());
  json_builder_begin_object(builder.get());
  members(builder.get());
  json_builder_end_object(builder.get());
  // The root and the text both belong to the caller here, hence the unref and the g_free.
  JsonNode* root = json_builder_get_root(builder.get());
  gchar* text = json_to_string(root, FALSE);
  std::string json = text;
  g_free(text);
  json_node_unref(root);
  return json;
}

}  // namespace

native_message read_native_message(int fd) {
  char header[sizeof(uint32_t)];
  size_t got = read_fully(fd, header, sizeof header);
  if (got == 0) return {};
  if (got < sizeof header) return bad("the stream ended inside a message's length");
  uint32_t length = 0;
  // Copied rather than cast because a char array need not be aligned for a uint32_t.
  std::memcpy(&length, header, sizeof length);
  if (length == 0) return bad("a message of length 0");
  // The bound comes before the allocation, so a garbled length cannot claim gigabytes: 1048576
  // bytes pass, 1048577 do not.
  if (length > max_native_message)
    return bad("a message of " + std::to_string(length) + " bytes, above the " + std::to_string(max_native_message) +
               " accepted");
  native_message message{native_read::message, std::string(length, '\0'), {}};
  if (read_fully(fd, message.body.data(), length) < length) return bad("the stream ended inside a message");
  return message;
}

bool write_native_message(int fd, std::string_view body) {
  // A longer body would be cut to a wrong length by the 32-bit header.
  if (body.size() > UINT32_MAX) return false;
  uint32_t length = uint32_t(body.size());
  char header[sizeof length];
  std::memcpy(header, &length, sizeof length);
  return write_fully(fd, header, sizeof header) && write_fully(fd, body.data(), body.size());
}

std::optional<page_info> read_page_info(std::string_view json, std::string& error) {
  // The length is passed explicitly because a string_view need not end in a zero byte.
  if (!g_utf8_validate(json.data(), gssize(json.size()), nullptr)) {
    error = "the message is not UTF-8";
    return std::nullopt;
  }
  std::unique_ptr<JsonParser, gobject_unref> parser(json_parser_new());
  GError* failure = nullptr;
  if (!json_parser_load_from_data(parser.get(), json.data(), gssize(json.size()), &failure)) {
    error = std::string("the message is not JSON: ") + (failure ? failure->message : "");
    if (failure) g_error_free(failure);
    return std::nullopt;
  }
  JsonNode* root = json_parser_get_root(parser.get());
  // The root is null when the text held no JSON value at all.
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) {
    error = "the message is not a JSON object";
    return std::nullopt;
  }
  page_info page;
  JsonObject* object = json_node_get_object(root);
  if (!string_member(object, "title", page.title, error) || !string_member(object, "url", page.url, error))
    return std::nullopt;
  return page;
}

std::string page_info_json(const page_info& page) {
  return object_json([&](JsonBuilder* builder) {
    json_builder_set_member_name(builder, "title");
    json_builder_add_string_value(builder, page.title.c_str());
    json_builder_set_member_name(builder, "url");
    json_builder_add_string_value(builder, page.url.c_str());
  });
}

// hand_to_popover compares the popover's reply with this text byte for byte, so both sides must
// build it here.
std::string native_ok_reply() { return "{\"ok\":true}"; }

std::string native_error_reply(std::string_view error) {
  std::string text(error);
  return object_json([&](JsonBuilder* builder) {
    json_builder_set_member_name(builder, "error");
    json_builder_add_string_value(builder, text.c_str());
  });
}

}  // namespace orvane
