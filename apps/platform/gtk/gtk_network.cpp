/*
 * Requests and data: URLs are turned into delegate calls and completion callbacks that arrive from
 * the GLib main loop, after the call that started them has returned. A download runs as a shared
 * transfer: the headers yield a proposed name, the delegate decides on it while the body is
 * already being read, and the finish is reported once both are done. Each pending GLib call holds
 * its own reference to the transfer, so dropping the download handle cancels the work without
 * freeing what a callback still needs. Fetches are simpler, with one request and one answer.
 * Descriptor watches are kept in a map from this class's ids to GLib source ids, and background
 * routines run on detached threads outside the main loop.
 */
#include "apps/platform/gtk/gtk_network.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "apps/platform/ascii.h"
#include "apps/platform/file_url.h"

namespace orvane {

namespace {

// The scheme is compared without regard to case, so "DATA:,x" counts too. A URL shorter than five
// characters simply fails to match.
bool is_data_url(const std::string& url) { return ascii_lowercase(url.substr(0, 5)) == "data:"; }

// The name a server proposes: the Content-Disposition's file name, else
// the last segment of the URL's path.
std::string proposed_name(SoupMessage* message) {
  GHashTable* parameters = nullptr;
  std::string name;
  if (soup_message_headers_get_content_disposition(soup_message_get_response_headers(message), nullptr, &parameters)) {
    if (const char* file = static_cast<const char*>(g_hash_table_lookup(parameters, "filename"))) name = file;
    g_hash_table_destroy(parameters);
  }
  // An empty file name in the header counts as none, and the URL is used instead.
  if (!name.empty()) return name;
  const char* path = g_uri_get_path(soup_message_get_uri(message));
  std::string segment = path ? path : "";
  // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole
  // string. A path "/a/b%20c.zip" gives "b%20c.zip", then "b c.zip" once decoded; a segment that
  // cannot be decoded is used raw.
  segment = segment.substr(segment.find_last_of('/') + 1);
  return percent_decoded(segment).value_or(segment);
}

// One transfer. It lives until it ended or was cancelled and the GLib
// calls in flight came back; the delegate hears nothing after a cancel.
struct transfer : std::enable_shared_from_this<transfer> {
  // Not owned: the delegate has to outlive the transfer's last report, or the download has to be
  // cancelled first.
  download_delegate* delegate;
  GCancellable* cancellable = g_cancellable_new();
  SoupMessage* message = nullptr;
  GOutputStream* sink = g_memory_output_stream_new_resizable();
  // The finish needs both body_read and answered, which may come in either order. Once cancelled
  // or ended is set, neither a failure nor a finish is reported, so the delegate hears of at most
  // one outcome.
  bool body_read = false, answered = false, cancelled = false, ended = false;

  explicit transfer(download_delegate& d) : delegate(&d) {}
  ~transfer() {
    g_object_unref(cancellable);
    g_object_unref(sink);
    if (message) g_object_unref(message);
  }

  void fail(const std::string& error) {
    if (cancelled || ended) return;
    ended = true;
    delegate->download_did_fail(error);
  }
  void finish_when_done() {
    if (cancelled || ended || !body_read || !answered) return;
    ended = true;
    delegate->download_did_finish();
  }
  void propose(const std::string& name) {
    if (cancelled) return;
    delegate->download_did_begin();
    // The delegate may have cancelled from inside download_did_begin, so the flag is looked at
    // again before it is asked anything more.
    if (cancelled) return;
    // The delegate may answer long after this returns. The callback's own reference keeps the
    // transfer alive until then, even if the body has been read and the handle is gone.
    auto self = shared_from_this();
    delegate->decide_destination(name, [self](bool go_on) {
      if (!go_on) {
        self->cancel();
        return;
      }
      self->answered = true;
      self->finish_when_done();
    });
  }
  void cancel() {
    // The flag is set before the cancellable fires, so whatever comes back with a cancellation
    // error finds it set and stays silent in fail().
    cancelled = true;
    g_cancellable_cancel(cancellable);
  }
};

// Carries a shared_ptr through GLib's untyped user data. The callback that receives it takes
// ownership and deletes it, on failure as well as success, so each pending call needs a fresh one.
struct held_transfer {
  std::shared_ptr<transfer> held;
};

void body_spliced(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<held_transfer> call(static_cast<held_transfer*>(data));
  GError* error = nullptr;
  g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
  if (error) {
    call->held->fail(error->message);
    g_error_free(error);
    return;
  }
  call->held->body_read = true;
  call->held->finish_when_done();
}

void headers_arrived(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<held_transfer> call(static_cast<held_transfer*>(data));
  transfer& t = *call->held;
  GError* error = nullptr;
  GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (!body) {
    t.fail(error ? error->message : "");
    if (error) g_error_free(error);
    return;
  }
  // Asking before the body is read lets the delegate decide during the transfer. If it refuses at
  // once, the cancellable is already cancelled when the splice starts, and the splice comes back
  // with an error that fail() drops.
  t.propose(proposed_name(t.message));
  g_output_stream_splice_async(t.sink, body,
                               GOutputStreamSpliceFlags(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                               G_PRIORITY_LOW, t.cancellable, body_spliced, new held_transfer{call->held});
  // The pending splice holds its own reference to the stream, so this one can go now.
  g_object_unref(body);
}

struct soup_download : download {
  std::shared_ptr<transfer> held;
  explicit soup_download(std::shared_ptr<transfer> t) : held(std::move(t)) {}
  ~soup_download() override { held->cancel(); }
  void cancel() override { held->cancel(); }
};

gboolean run_once(gpointer data) {
  std::unique_ptr<std::function<void()>> routine(static_cast<std::function<void()>*>(data));
  (*routine)();
  return G_SOURCE_REMOVE;
}

// Puts a routine off to a main loop idle call, which runs it once and frees it. Errors known at
// once go through here so that the caller has its download handle, or has returned from fetch,
// before it hears of them.
void later(std::function<void()> routine) { g_idle_add(run_once, new std::function<void()>(std::move(routine))); }

// A data: URL's bytes, or nothing when it is malformed.
std::optional<std::string> data_url_bytes(const std::string& url) {
  GBytes* bytes = soup_uri_decode_data_uri(url.c_str(), nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

struct fetch_call {
  std::function<void(const fetch_result&)> done;
};

void fetched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<fetch_call> call(static_cast<fetch_call*>(data));
  GError* error = nullptr;
  GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  fetch_result answer;
  if (bytes) {
    gsize size = 0;
    const char* body = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    answer = {true, "", std::string(body ? body : "", size)};
    g_bytes_unref(bytes);
  } else {
    answer.error = error ? error->message : "unknown error";
  }
  if (error) g_error_free(error);
  call->done(answer);
}

struct watch_call {
  std::function<void(unsigned)> routine;
};

gboolean descriptor_ready(gint, GIOCondition condition, gpointer data) {
  unsigned ready = 0;
  // A hang-up or an error counts as both readable and writable, so a routine waiting for either
  // one wakes up and meets the failure in its next read or write. G_IO_HUP alone therefore reports
  // both bits, even on a watch that asked only for io_readable.
  if (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)) ready |= io_readable;
  if (condition & (G_IO_OUT | G_IO_HUP | G_IO_ERR)) ready |= io_writable;
  // The routine may end its own watch, which frees this call.
  std::function<void(unsigned)> routine = static_cast<watch_call*>(data)->routine;
  routine(ready);
  return G_SOURCE_CONTINUE;
}

}  // namespace

gtk_network::gtk_network() : session_(soup_session_new()) {}

gtk_network::~gtk_network() {
  // Removing a source also runs its destroy notify, which deletes the watch_call.
  for (const auto& [id, source] : watches_) g_source_remove(source);
  soup_session_abort(session_);
  g_object_unref(session_);
}

std::unique_ptr<download> gtk_network::start_download(const std::string& url, download_delegate& delegate) {
  auto made = std::make_shared<transfer>(delegate);
  if (is_data_url(url)) {
    std::optional<std::string> bytes = data_url_bytes(url);
    later([made, ok = bytes.has_value()] {
      if (!ok) return made->fail("The data URL is malformed.");
      // The bytes are already decoded, so only the delegate's answer is outstanding when the name
      // is proposed.
      made->body_read = true;
      made->propose("");
    });
    return std::make_unique<soup_download>(made);
  }
  made->message = soup_message_new("GET", url.c_str());
  if (!made->message) {
    later([made] { made->fail("The URL is not valid."); });
    return std::make_unique<soup_download>(made);
  }
  soup_session_send_async(session_, made->message, G_PRIORITY_DEFAULT, made->cancellable, headers_arrived,
                          new held_transfer{made});
  return std::make_unique<soup_download>(made);
}

void gtk_network::fetch(const std::string& url, std::function<void(const fetch_result&)> done) {
  if (is_data_url(url)) {
    std::optional<std::string> bytes = data_url_bytes(url);
    later([done = std::move(done), bytes] {
      done(bytes ? fetch_result{true, "", *bytes} : fetch_result{false, "The data URL is malformed.", ""});
    });
    return;
  }
  SoupMessage* message = soup_message_new("GET", url.c_str());
  if (!message) {
    later([done = std::move(done)] { done({false, "The URL is not valid.", ""}); });
    return;
  }
  soup_session_send_and_read_async(session_, message, G_PRIORITY_DEFAULT, nullptr, fetched, new fetch_call{std::move(done)});
  // The session keeps its own reference while the request is pending.
  g_object_unref(message);
}

// Only an FTP proxy carries an FTP upload; other proxies are passed by.
std::optional<proxy_address> gtk_network::ftp_proxy(const std::string& url) {
  gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, nullptr);
  std::optional<proxy_address> found;
  // The lookup gives null on failure, which the loop and g_strfreev both accept. The first usable
  // FTP entry wins; entries that do not parse or have no host are skipped.
  for (gchar** p = proxies; p && *p && !found; ++p) {
    GUri* uri = g_uri_parse(*p, G_URI_FLAGS_NONE, nullptr);
    if (uri && g_strcmp0(g_uri_get_scheme(uri), "ftp") == 0 && g_uri_get_host(uri)) {
      int port = g_uri_get_port(uri);
      found = proxy_address{g_uri_get_host(uri), uint16_t(port > 0 ? port : 21)};
    }
    if (uri) g_uri_unref(uri);
  }
  g_strfreev(proxies);
  return found;
}

watch_id gtk_network::watch(int fd, unsigned events, std::function<void(unsigned)> routine) {
  GIOCondition condition = GIOCondition(((events & io_readable) ? G_IO_IN : 0) | ((events & io_writable) ? G_IO_OUT : 0));
  watch_id id = next_watch_++;
  watches_[id] = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, condition, descriptor_ready, new watch_call{std::move(routine)},
                                    [](gpointer data) { delete static_cast<watch_call*>(data); });
  return id;
}

void gtk_network::unwatch(watch_id id) {
  auto found = watches_.find(id);
  // An id that is unknown or already ended is ignored, so ending a watch twice does no harm.
  if (found == watches_.end()) return;
  g_source_remove(found->second);
  watches_.erase(found);
}

void gtk_background_work::run(std::function<void()> routine, bool low_priority) {
  std::thread([routine = std::move(routine), low_priority] {
    // On Linux a nice value belongs to a thread, so passing the thread id lowers this thread alone
    // and leaves the main loop's priority as it was. The thread ends with its routine, so the
    // value is never restored.
    if (low_priority) setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 10);
    routine();
  }).detach();
}

}  // namespace orvane
