/*
 * Stands in for printing, the preview panel, downloads, fetches, descriptor watches and background
 * work. Most calls only write a record into the desktop object, which the test reads and later
 * completes through finish_print, run_background_work or the download methods. Descriptor watching
 * is the exception: it polls real descriptors when the test calls run_io. The services hold a
 * reference to the desktop, so their state is shared with the test through its public members.
 */
#include "apps/platform/headless/headless_windows.h"

#include <poll.h>

#include <algorithm>
#include <map>
#include <thread>

namespace orvane {

namespace {

// The record is shared with the desktop's list, so a test can still read the last status or press
// Cancel after the front end has destroyed the sheet.
struct headless_progress_sheet : progress_sheet {
  std::shared_ptr<headless_platform::progress_record> record;
  explicit headless_progress_sheet(std::shared_ptr<headless_platform::progress_record> r) : record(std::move(r)) {}
  void set_status(const std::string& text) override { record->status = text; }
  void set_detail(const std::string& text) override { record->detail = text; }
  void set_indeterminate(bool indeterminate) override { record->indeterminate = indeterminate; }
  void set_animating(bool animating) override { record->animating = animating; }
  void set_value(double percent) override { record->value = percent; }
  void hide() override { record->hidden = true; }
};

// Each request joins one queue with its completion uncalled, whatever its kind, so finish_print
// ends them in the order they were asked for. The view and parent are kept as plain pointers.
struct headless_printing : printing {
  headless_platform& desktop;
  explicit headless_printing(headless_platform& p) : desktop(p) {}
  print_settings shared_settings() override { return desktop.shared_print_settings; }
  void run_print_panel(web_view& view, const print_job& job, window* parent, print_completion done) override {
    ++desktop.print_panels_run;
    desktop.prints.push_back({"panel", &view, job, parent, "", std::move(done)});
  }
  void print_to_pdf(web_view& view, const print_job& job, const std::string& path, print_completion done) override {
    desktop.prints.push_back({"pdf", &view, job, nullptr, path, std::move(done)});
  }
  void write_pdf_image(web_view& view, const std::string& path, print_completion done) override {
    desktop.prints.push_back({"pdf image", &view, {}, nullptr, path, std::move(done)});
  }
};

struct headless_preview : preview_panel {
  headless_platform& desktop;
  explicit headless_preview(headless_platform& p) : desktop(p) {}
  bool exists() const override { return desktop.preview_exists; }
  bool visible() const override { return desktop.preview_visible; }
  void order_out() override { desktop.preview_visible = false; }
  void set_candidate_controller(preview_panel_controller* controller) override {
    desktop.preview_candidate = controller;
  }
  // The old controller is always told to end before the candidate is asked, even when both are the
  // same object. A candidate that declines leaves the panel without a controller.
  void update_controller() override {
    if (desktop.preview_controller) desktop.preview_controller->end_preview_panel_control();
    desktop.preview_controller = nullptr;
    preview_panel_controller* candidate = desktop.preview_candidate;
    if (candidate && candidate->accepts_preview_panel_control()) {
      desktop.preview_controller = candidate;
      candidate->begin_preview_panel_control();
    }
  }
  // The first showing creates the panel and picks its controller. Later showings keep that
  // controller, so a new candidate takes over only through update_controller. The item list is
  // read afresh each time and stays empty without a controller.
  void make_key_and_order_front() override {
    if (!desktop.preview_exists) {
      desktop.preview_exists = true;
      update_controller();
    }
    desktop.preview_visible = true;
    desktop.previewed.clear();
    if (preview_panel_controller* controller = desktop.preview_controller)
      for (long i = 0; i < controller->number_of_preview_items(); ++i)
        desktop.previewed.push_back(controller->preview_item_at_index(i));
  }
};

struct headless_download : download {
  std::shared_ptr<headless_platform::download_record> record;
  explicit headless_download(std::shared_ptr<headless_platform::download_record> r) : record(std::move(r)) {}
  void cancel() override { record->cancelled = true; }
};

struct headless_network : network {
  struct watched {
    int fd;
    unsigned events;
    std::function<void(unsigned)> routine;
  };
  headless_platform& desktop;
  std::map<watch_id, watched> watches;
  watch_id next = 1;
  explicit headless_network(headless_platform& p) : desktop(p) {}

  // The delegate is kept by address and must outlive any transfer step the test plays on this
  // record.
  std::unique_ptr<download> start_download(const std::string& url, download_delegate& delegate) override {
    auto record = std::make_shared<headless_platform::download_record>();
    record->url = url;
    record->delegate = &delegate;
    desktop.downloads.push_back(record);
    return std::make_unique<headless_download>(record);
  }
  void fetch(const std::string& url, std::function<void(const fetch_result&)> done) override {
    desktop.fetches.push_back(url);
    auto found = desktop.fetch_results.find(url);
    fetch_result result = found != desktop.fetch_results.end() ? found->second : fetch_result{false, "Not found", ""};
    // The result is copied into a posted routine instead of being delivered here, so the caller's
    // code after fetch runs before its completion.
    desktop.timers().post([done = std::move(done), result] { done(result); });
  }
  std::optional<proxy_address> ftp_proxy(const std::string&) override { return desktop.ftp_proxy_setting; }
  // Ids count up from 1 and are not reused after unwatch, so a stale id cannot hit a newer watch.
  watch_id watch(int fd, unsigned events, std::function<void(unsigned)> routine) override {
    watches[next] = {fd, events, std::move(routine)};
    return next++;
  }
  void unwatch(watch_id id) override { watches.erase(id); }

  // True means only that something was watched: a time-out or a failed poll also returns true,
  // with no routine run.
  bool run_io(int timeout_ms) {
    if (watches.empty()) return false;
    // The watches are copied into two parallel lists, where ids[i] belongs to polled[i], because
    // routines may change the map during the second loop. A watch added by a routine waits for the
    // next call.
    std::vector<pollfd> polled;
    std::vector<watch_id> ids;
    for (const auto& [id, w] : watches) {
      short events = short(((w.events & io_readable) ? POLLIN : 0) | ((w.events & io_writable) ? POLLOUT : 0));
      polled.push_back({w.fd, events, 0});
      ids.push_back(id);
    }
    if (poll(polled.data(), polled.size(), timeout_ms) <= 0) return true;
    for (size_t i = 0; i < polled.size(); ++i) {
      unsigned ready = 0;
      // A hang-up or error counts as both readable and writable, so a routine waiting for either
      // one wakes and meets the condition in its own read or write. POLLHUP alone therefore gives
      // both flags.
      if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) ready |= io_readable;
      if (polled[i].revents & (POLLOUT | POLLHUP | POLLERR)) ready |= io_writable;
      // A routine may have removed this watch or others.
      auto still = watches.find(ids[i]);
      if (!ready || still == watches.end()) continue;
      // The routine is copied because it may unwatch itself, which would destroy the stored
      // function while it runs.
      std::function<void(unsigned)> routine = still->second.routine;
      routine(ready);
    }
    return true;
  }
};

struct headless_background : background_work {
  headless_platform& desktop;
  explicit headless_background(headless_platform& p) : desktop(p) {}
  void run(std::function<void()> routine, bool low_priority) override {
    desktop.background_queue.emplace_back(std::move(routine), low_priority);
  }
};

}  // namespace

struct headless_platform::window_services {
  headless_printing printing;
  headless_preview preview;
  headless_network network;
  headless_background background;
  explicit window_services(headless_platform& p) : printing(p), preview(p), network(p), background(p) {}
};

// The struct is complete only in this source file, so the header's owning pointer takes
// drop_window_services as its deleter and creation goes through here too.
headless_platform::window_services* headless_platform::make_window_services(headless_platform& desktop) {
  return new window_services(desktop);
}

void headless_platform::drop_window_services(window_services* made) { delete made; }

printing& headless_platform::printing() { return window_services_->printing; }
preview_panel& headless_platform::preview() { return window_services_->preview; }
network& headless_platform::network() { return window_services_->network; }
background_work& headless_platform::background() { return window_services_->background; }

// The entry leaves the queue before its completion runs, so a completion that starts another print
// or ends the next one finds the queue consistent.
void headless_platform::finish_print(bool printed) {
  if (prints.empty()) return;
  print_completion done = std::move(prints.front().done);
  prints.pop_front();
  if (done) done(printed);
}

bool headless_platform::run_io(int timeout_ms) { return window_services_->network.run_io(timeout_ms); }

// Routines run in the order queued, whatever their priority flag. The queue is tested again after
// each join, so work queued by a routine also runs and is counted: one routine that queues a
// second gives 2.
size_t headless_platform::run_background_work() {
  size_t ran = 0;
  while (!background_queue.empty()) {
    std::function<void()> routine = std::move(background_queue.front().first);
    background_queue.pop_front();
    std::thread worker(std::move(routine));
    worker.join();
    ++ran;
  }
  return ran;
}

// The answer may come after this call returns, so the record must still exist then; the desktop's
// download list keeps it alive. Refusing marks it cancelled, just as the front end's own cancel
// does.
void headless_platform::download_proposes(download_record& d, const std::string& name) {
  d.delegate->decide_destination(name, [&d](bool go_on) {
    if (!go_on) d.cancelled = true;
  });
}

// The text is both the initial value and the result. With "a" passed in and "b" scripted, "a" is
// recorded and the caller gets "b", whichever button the alert returns.
int run_alert_with_text_field(headless_platform& desktop, const alert& a, std::string& text) {
  desktop.text_field_defaults.push_back(text);
  if (!desktop.text_field_answers.empty()) {
    text = desktop.text_field_answers.front();
    desktop.text_field_answers.pop_front();
  }
  return desktop.panels().run_alert(a);
}

// The cancel routine lives in the record, not in the returned sheet, since the test is what calls
// it.
std::unique_ptr<progress_sheet> begin_progress_sheet(headless_platform& desktop, window* parent,
                                                     std::function<void()> cancelled) {
  auto record = std::make_shared<headless_platform::progress_record>();
  record->sheet_parent = parent;
  record->cancelled = std::move(cancelled);
  desktop.progress_sheets.push_back(record);
  return std::make_unique<headless_progress_sheet>(record);
}

}  // namespace orvane
