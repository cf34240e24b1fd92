/*
 * Forms the common base of the console's pages: a tree of widgets built on demand from an XML
 * description, each with a url path and a configuration path. Loading creates a widget's direct
 * children, so a lookup by url loads the widgets on its way down and no deeper. An edited value is
 * held as pending under the url path until storing writes it under the configuration path and
 * forgets the pending copy. Output goes straight to the request's response, so headers have to be
 * set before the first write.
 */
#include "console/widget.h"

#include <algorithm>
#include <cstdlib>

#include "console/console.h"
#include "console/dico.h"
#include "console/xmlnode.h"
#include "control/conf_cursor.h"
#include "http/mapping.h"
#include "http/pipeline.h"
#include "http/response.h"
#include "http/server.h"
#include "http/trans.h"
#include "runtime/ascii.h"
#include "runtime/string.h"

namespace {

struct condition_row {
  const char* tag;
  uint64_t mask;
};

// A mask of several bits asks for each of them: "linux" is 0x20001 and needs both 0x20000 and 0x1.
constexpr condition_row conditions[] = {
    {"all", 0xffffffff}, {"unix", 0x1},        {"win32", 0x2},       {"macosx", 0x10001},
    {"linux", 0x20001},  {"freebsd", 0x40001}, {"ssl", 0x4000},      {"dotnet", 0x2000},
    {"nodotnet", 0x100000}, {"aspnet", 0x1000}, {"npipes", 0x800},
};
constexpr uint64_t build_mask = 0x10001;

bool yes(const std::string& text) { return vorna_ascii_iequals(text, "yes"); }
bool no(const std::string& text) { return vorna_ascii_iequals(text, "no"); }

std::string conf_text(const std::string& path, bool* present = nullptr) {
  return vorna_widget_conf_text(path, present);
}

std::string with_sub_path(const vorna_widget* widget, const char* sub_path) {
  std::string path = widget->conf_path();
  if (sub_path && *sub_path) path += std::string("/") + sub_path;
  return path;
}

}  // namespace

// A missing entry and an empty one both give an empty text; only present tells them apart. The
// string from the configuration is owned here and released after copying.
std::string vorna_widget_conf_text(const std::string& path, bool* present) {
  vorna_string* value = vorna_conf_get(&vorna_console_conf, path.c_str(), nullptr);
  if (present) *present = value != nullptr;
  std::string text = value ? std::string(vorna_string_view(value)) : std::string();
  if (value) vorna_object_release(value);
  return text;
}

// ---- wobject ----

bool vorna_widget::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                        const char* widget_dpath) {
  request = trans;
  name = std::string(widget_name);
  vorna_widget_set_caption(this, caption_text);
  // Without a configuration part the name serves as one. An empty part is kept as it is and makes
  // the widget share its parent's configuration path.
  dpath = widget_dpath ? widget_dpath : name;
  return true;
}

std::string vorna_widget::url_path() const {
  // A widget without a name adds nothing, so it has the same url path as its parent.
  if (!parent) return name.empty() ? std::string() : "/";
  std::string path = parent->url_path();
  if (!name.empty()) path += "/" + vorna::console::escape_name(name);
  return path;
}

std::string vorna_widget::conf_path() const {
  if (!parent) return dpath;
  std::string path = parent->conf_path();
  if (dpath.empty()) return path;
  // A part that starts with "@" is an index and joins without a slash: below "root/server/host"
  // the part "@2" gives "root/server/host@2", and a child "name" there gives
  // "root/server/host@2/name".
  return dpath[0] == '@' ? path + dpath : path + "/" + dpath;
}

void vorna_widget::open_dir() { vorna_widget_write(this, rtl ? "<SPAN DIR='RTL'>" : "<SPAN DIR='LTR'>"); }
void vorna_widget::close_dir() { vorna_widget_write(this, "</SPAN>"); }
void vorna_widget::render() { vorna_widget_write_escaped(this, url_path()); }
void vorna_widget::render_name() { vorna_widget_write_label(this, nullptr); }

bool vorna_widget::value_equals(const std::string& text) {
  std::optional<std::string> own = value();
  // A widget without a value equals no text, not even an empty one.
  if (!own) return false;
  // Multi-line values come back from browsers with CR LF line ends; the
  // stored text is the same text whatever its line ends.
  std::string mine = *own, other = text;
  if (store_flags()) {
    mine = vorna::console::lf_line_ends(mine);
    other = vorna::console::lf_line_ends(other);
  }
  // Without compare flags the texts must match byte for byte. Otherwise the runtime compares under
  // the flags, and if its string cannot be created the texts count as different.
  if (!compare_flags) return mine == other;
  vorna::ref<vorna_string> held = vorna::ref<vorna_string>::adopt(vorna_string_new(mine.c_str()));
  return held && vorna_string_compare_text(held.get(), other.c_str(), compare_flags) == 0;
}

void vorna_widget::redirect(std::string_view first, std::string_view second) {
  // The joined path is normalized so that a part such as "/.." can lead to the page above. A path
  // that cannot be normalized, or that ends up empty, leads to "/".
  std::string target = url_path() + std::string(first) + std::string(second);
  vorna_string* normal = vorna_string_new(target.c_str());
  bool ok = normal && vorna_http_normalize_path(normal);
  std::string location = ok ? std::string(vorna_string_view(normal)) : "/";
  if (normal) vorna_object_release(normal);
  vorna_widget_redirect(this, location.empty() ? "/" : location);
}

void vorna_widget::set_error(std::string_view text) { error_text = vorna_dico_translate(text, nullptr); }

void vorna_widget::clear_error() {
  error_text.reset();
  error_detail.reset();
}

std::optional<std::string> vorna_widget::error() {
  if (error_text) return error_text;
  for (auto& child : children)
    if (std::optional<std::string> found = child->error()) return found;
  return std::nullopt;
}

void vorna_widget::add_child(vorna_widget_ptr child) {
  // The list takes ownership, and its order is the order in which find, validate and error visit
  // the children.
  child->parent = this;
  children.push_back(std::move(child));
}

// Looks at direct children only. Erasing drops the owning pointer, so a caller that keeps its own
// pointer to the child must clear it.
bool vorna_widget::remove_child(vorna_widget* child) {
  auto found = std::find_if(children.begin(), children.end(), [&](const vorna_widget_ptr& c) { return c.get() == child; });
  if (found == children.end()) return false;
  children.erase(found);
  return true;
}

bool vorna_widget::validate() {
  // Children exist only after loading; without this call a widget not yet visited would pass
  // unchecked. The first refusal ends the check, so later siblings are not asked.
  load(nullptr);
  for (auto& child : children)
    if (!child->validate()) return false;
  return true;
}

// Two passes: children that answer true to saved_first are stored before the others, whatever
// their places in the list.
void vorna_widget::save_children() {
  for (auto& child : children)
    if (child->saved_first()) child->save();
  for (auto& child : children)
    if (!child->saved_first()) child->save();
}

void vorna_widget::remove_conf() {
  vorna_conf_remove(&vorna_console_conf, conf_path().c_str(), vorna_widget_needs_apply(this));
}

bool vorna_widget::conf_exists(const char* sub_path) {
  return vorna_conf_exists(&vorna_console_conf, with_sub_path(this, sub_path).c_str()) == 1;
}

std::optional<std::string> vorna_widget::conf_value(const char* sub_path, const char* fallback) {
  bool present = false;
  std::string text = conf_text(with_sub_path(this, sub_path), &present);
  // An entry that exists but is empty gives an empty text; the fallback is for a missing entry.
  if (present) return text;
  if (fallback) return std::string(fallback);
  return std::nullopt;
}

void vorna_widget::save() {
  if (std::optional<std::string> own = value()) vorna_widget_store(this, own);
}

std::optional<std::string> vorna_widget::pending_value(const char* fallback) {
  return vorna_widget_pending_lookup(this, nullptr, fallback);
}

void vorna_widget::keep_pending() {
  std::optional<std::string> own = value();
  // Having no value differs from an empty one: an empty text is recorded as pending, while no
  // value drops what was pending.
  if (own)
    vorna_console_pending_set(url_path(), *own);
  else
    forget_pending();
}

void vorna_widget::forget_pending() {
  std::string key = url_path();
  vorna_console_pending_forget(key.empty() ? "/" : key);
}

void vorna_widget::load(const vorna_widget_arguments*) {
  if (loaded) return;
  // Set before the work starts, so that a further call, even one made while children are being
  // created, does not build a second set.
  loaded = true;
  if (!element) return;
  bool has_joiner = false;
  std::string joined = vorna::console::attribute(element, "joiner", &has_joiner);
  if (has_joiner) joiner = joined;
  vorna_xml_node* list = vorna::console::first_child_element(element, "children");
  for (vorna_xml_node* obj : vorna::console::child_elements(list, "obj")) {
    if (!vorna_widget_eval_system(vorna::console::attribute(obj, "system").c_str())) continue;
    // Absent and empty attributes differ, so presence is passed on as a null or non-null pointer:
    // without dpath the child's name is used, while an empty dpath puts the child at its parent's
    // configuration path.
    bool has_dpath = false, has_hidden = false, has_caption = false;
    std::string class_name = vorna::console::attribute(obj, "class");
    std::string child_name = vorna::console::attribute(obj, "name");
    std::string child_dpath = vorna::console::attribute(obj, "dpath", &has_dpath);
    std::string fname = vorna::console::attribute(obj, "fname", &has_caption);
    bool hidden_flag = yes(vorna::console::attribute(obj, "hidden", &has_hidden));
    vorna_widget_ptr child =
        create_child(class_name.c_str(), child_name, has_caption ? fname.c_str() : nullptr,
                     has_dpath ? child_dpath.c_str() : nullptr, has_hidden ? &hidden_flag : nullptr, obj);
    if (!child) continue;
    // Either answer also ends the inheritance; with any other text the child keeps the setting it
    // was created with.
    std::string na = vorna::console::attribute(obj, "na");
    if (no(na)) {
      child->needs_apply = false;
      child->inherit_apply = false;
    } else if (yes(na)) {
      child->needs_apply = true;
      child->inherit_apply = false;
    }
    add_child(std::move(child));
  }
}

vorna_widget* vorna_widget::find(const std::vector<vorna::console::path_pair>& pairs, size_t index) {
  // This pair must carry the widget's own name, and the next pair the name of one of its children.
  // Loading comes in between because it creates those children, and it takes the arguments of this
  // step. With three pairs, the widget matched at index 2 is the result.
  if (index >= pairs.size() || pairs[index].name != name) return nullptr;
  load(&pairs[index].arguments);
  if (index + 1 == pairs.size()) return this;
  for (auto& child : children)
    if (vorna_widget* found = child->find(pairs, index + 1)) return found;
  return nullptr;
}

vorna_widget_ptr vorna_widget::create_child(const char* class_name, std::string_view child_name,
                                            const char* caption_text, const char* child_dpath,
                                            const bool* hidden_flag, vorna_xml_node* description) {
  if (!class_name) return nullptr;
  // The result already points to this parent but joins its children only through add_child. If the
  // class cannot be created or init fails, the tree stays as it was.
  vorna_widget_ptr child = vorna_widget_create(class_name);
  if (!child) return nullptr;
  // The child's url and configuration paths are its parent's plus its own
  // parts, and its initialiser may already need them.
  child->parent = this;
  if (!child->init(request, child_name, caption_text, child_dpath)) return nullptr;
  // Attached after init, so an init cannot read attributes of the description; that has to wait
  // for load.
  vorna_widget_set_element(child.get(), description);
  if (hidden_flag) child->hidden = *hidden_flag;
  return child;
}

bool vorna_widget::listable() const {
  // A name starting with "$" keeps the widget out of lists whatever its description says.
  if (!name.empty() && name[0] == '$') return false;
  if (!element) return true;
  return !no(vorna::console::attribute(element, "listable"));
}

void vorna_widget::collect_values(std::vector<std::string>& values) {
  if (!listable()) return;
  load(nullptr);
  if (std::optional<std::string> stored = stored_value()) values.push_back(*stored);
}

void vorna_widget::collect_captions(std::vector<std::string>& captions) {
  // The conditions are those of collect_values, so that captions and values stay in step: a widget
  // without a stored value adds to neither.
  if (!listable()) return;
  load(nullptr);
  if (stored_value()) captions.push_back(caption);
}

uint32_t vorna_widget_restart_delay(int32_t startup_seconds) {
  // At least 3 seconds are assumed. A startup of 3 gives 4 * 3 / 2 + 10 = 16, and one of 10 gives
  // 33 / 2 + 10 = 26, the half being dropped.
  int32_t s = std::max(startup_seconds, 3);
  return uint32_t(((s + 1) * 3) / 2 + 10);
}

void vorna_widget::restart_page() {
  vorna_trans_disable_keepalive(request);
  std::string address = "/";
  vorna_string* host = vorna_trans_host_name(request);
  if (host && vorna_string_length(host)) {
    std::string port = conf_text("root/console/port");
    bool secure = !conf_text("root/console/certificate").empty();
    address = std::string(secure ? "https://" : "http://") + std::string(vorna_string_view(host)) + ":" +
              (port.empty() ? "9999" : port) + "/";
  }
  if (host) vorna_object_release(host);
  vorna_widget_write_page_head(this, address.c_str(), vorna_widget_restart_delay(vorna_console_startup_seconds));
  uint32_t message_rtl = 0;
  std::string message = vorna_dico_translate("@restart_message", &message_rtl);
  vorna_widget_write(this, "<TITLE>");
  vorna_widget_write_escaped(this, message);
  vorna_widget_write(this, message_rtl ? "</TITLE></HEAD><BODY DIR=\"RTL\"><CENTER>"
                                       : "</TITLE></HEAD><BODY DIR=\"LTR\"><CENTER>");
  vorna_widget_write_escaped(this, message);
  vorna_widget_write(this, "</CENTER></BODY></HTML>");
  // The response is completed before the server is told to stop, or the browser might not get the
  // page that brings it back.
  vorna_trans_finish_response(request);
  // Changes held only in memory are written to the file before the stop.
  if (vorna_conf_is_modified(&vorna_console_conf)) vorna_conf_save_file(&vorna_console_conf);
  vorna_console_reload_ipcontrol(&vorna_console_conf, request);
  if (vorna_server* server = vorna_trans_server(request)) vorna_server_stop(server, 1000);
}

// ---- creation ----

void vorna_widget_set_element(vorna_widget* widget, vorna_xml_node* element) { widget->element = element; }

void vorna_widget_set_caption(vorna_widget* widget, const char* text) {
  uint32_t rtl = 0;
  widget->caption = text ? vorna_dico_translate(text, &rtl) : std::string();
  widget->rtl = rtl != 0;
}

bool vorna_widget_eval_system(const char* condition) {
  if (!condition || !*condition) return true;
  // Gathers the bits of all known tags and passes if the build has each of them. "unix" needs 0x1,
  // which 0x10001 contains; "linux" needs 0x20001 and fails for want of 0x20000. An unknown tag
  // adds no requirement.
  uint64_t requirement = 0, have = build_mask;
  std::string_view text(condition);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view tag = text.substr(start, end - start);
    start = end + 1;
    // A leading "!" is accepted and ignored: no description uses it.
    if (!tag.empty() && tag[0] == '!') tag.remove_prefix(1);
    for (const condition_row& row : conditions) {
      if (!vorna_ascii_iequals(tag, row.tag)) continue;
      // These two bits are granted as soon as they are asked for, so "npipes" and "ssl" rule
      // nothing out.
      if (row.mask == 0x800 || row.mask == 0x4000) have |= row.mask;
      requirement |= row.mask;
      break;
    }
  }
  return (requirement & have) == requirement;
}

// ---- writing ----

std::string vorna_html_escape(std::string_view text) { return vorna::console::html_escape(text); }

// Sends the text as it is; a caller with text that may hold markup characters must escape it or
// use vorna_widget_write_escaped.
void vorna_widget_write(vorna_widget* widget, std::string_view text) {
  if (!text.empty()) vorna_trans_send(widget->request, text.data(), text.size());
}

void vorna_widget_write_escaped(vorna_widget* widget, std::string_view text) {
  vorna_widget_write(widget, vorna_html_escape(text));
}

void vorna_widget_write_translated(vorna_widget* widget, std::string_view text) {
  vorna_widget_write_escaped(widget, vorna_dico_translate(text, nullptr));
}

// Markup in the dictionary text takes effect here, where vorna_widget_write_translated would show
// it as characters.
void vorna_widget_write_translated_raw(vorna_widget* widget, std::string_view text) {
  vorna_widget_write(widget, vorna_dico_translate(text, nullptr));
}

void vorna_widget_write_dir_attribute(vorna_widget* widget) {
  vorna_widget_write(widget, widget->rtl ? " DIR='RTL' " : " DIR='LTR' ");
}

void vorna_widget_add_attributes(vorna_widget* widget, std::string_view text) {
  if (!widget->attributes.empty()) widget->attributes += ' ';
  widget->attributes += text;
}

void vorna_widget_write_attributes(vorna_widget* widget) {
  vorna_widget_write(widget, " ");
  vorna_widget_write(widget, widget->attributes);
}

std::string vorna_widget_element_id(const vorna_widget* widget) {
  std::string id = widget->url_path();
  // The path "/hosts/host@1" gives the id "_hosts_hostQ1".
  for (char& c : id) {
    if (c == '/') c = '_';
    if (c == '@') c = 'Q';
  }
  return id;
}

void vorna_widget_write_id(vorna_widget* widget, const char* attribute, const char* suffix) {
  std::string id = vorna_widget_element_id(widget);
  // The suffix tells apart several elements of one widget, such as the checkboxes of the
  // membership editor. A label's FOR needs the same suffix as the ID it points to.
  if (suffix) id += std::string("_") + suffix;
  vorna_widget_write(widget, std::string(" ") + (attribute ? attribute : "ID") + "=\"" + vorna_html_escape(id) + "\" ");
}

// Anchor parts are collected from the widget upwards; ">>" and ">" end the
// collection (">" after the widget's own name), so that a page's help anchor
// names the fields below it and not the pages above.
std::optional<std::string> vorna_widget_help_url(const vorna_widget* widget) {
  // Parts go in at the front, so the anchor reads from the outside in. A field "port" in
  // "general", on a page with hpage "server" and hanchor ">>", gives
  // "/doc/server.html#GENERAL-PORT". The nearest hpage on the way up ends the walk.
  std::vector<std::string> anchor;
  bool closed = false;
  auto add = [&](const std::string& part) {
    if (!closed) anchor.insert(anchor.begin(), part);
  };
  for (const vorna_widget* at = widget; at; at = at->parent) {
    std::string hanchor = vorna::console::attribute(at->element, "hanchor");
    std::string hpage = vorna::console::attribute(at->element, "hpage");
    // A "*" on the starting widget leaves its name out and, unless it has an hpage itself, means
    // no help link. Further up it counts as no hanchor.
    bool stop_here = hanchor == "*" && at == widget;
    if (hanchor == "*") hanchor.clear();
    if (hanchor.empty()) {
      if (at->anchor_part && !stop_here) add(at->name);
    } else if (hanchor == ">>") {
      closed = true;
    } else if (hanchor == ">") {
      if (at->anchor_part) add(at->name);
      closed = true;
    } else {
      add(hanchor);
    }
    if (!hpage.empty()) {
      std::string url = "/doc/" + hpage + ".html";
      if (!anchor.empty()) {
        std::string joined;
        for (const std::string& part : anchor) joined += (joined.empty() ? "" : "-") + part;
        for (char& c : joined) c = vorna_ascii_upper(c);
        url += "#" + joined;
      }
      return url;
    }
    if (stop_here) return std::nullopt;
  }
  return std::nullopt;
}

void vorna_widget_write_label(vorna_widget* widget, const char* extra) {
  vorna_widget_write(widget, "<LABEL");
  vorna_widget_write_id(widget, "FOR", nullptr);
  vorna_widget_write(widget, ">");
  vorna_widget_write_escaped(widget, widget->caption);
  vorna_widget_write(widget, "</LABEL>");
  if (std::optional<std::string> link = vorna_widget_help_url(widget)) {
    std::string about = vorna_html_escape(vorna_dico_format("@help_about", nullptr, {widget->caption}));
    vorna_widget_write(widget, "&nbsp;<A HREF=\"" + vorna_html_escape(*link) +
                                   "\" TARGET=\"VWSDOC\" TABINDEX=\"-1\"><IMG CLASS=\"whelp_icon\" SRC=\"/rsrc/qm-" +
                                   (widget->rtl ? "rtl" : "ltr") + ".gif\" ALT=\"" + about + "\" TITLE=\"" + about +
                                   "\" BORDER=\"0\"></A>");
  }
  if (extra) vorna_widget_write(widget, extra);
}

void vorna_widget_write_page_head(vorna_widget* widget, const char* refresh_url, uint32_t seconds) {
  // Headers have to go before the first body bytes. The head is left open for the caller to add a
  // title and close; a null refresh_url gives a page that does not reload.
  vorna_trans_set_kept_header(widget->request, "Cache-Control", "no-cache");
  vorna_trans_set_kept_header(widget->request, "Pragma", "no-cache");
  vorna_widget_write(widget,
                     "<!DOCTYPE html><HTML><HEAD><META CHARSET=\"utf-8\"><META NAME=\"viewport\" "
                     "CONTENT=\"width=device-width, initial-scale=1\">");
  if (refresh_url)
    vorna_widget_write(widget, "<META HTTP-EQUIV=\"Refresh\" CONTENT=\"" + std::to_string(seconds) +
                                   "; URL=" + vorna_html_escape(refresh_url) + "\">");
}

void vorna_widget_write_scripts(vorna_widget* widget, bool* opened) {
  if (!widget->script.empty()) {
    // The flag is shared by the whole recursion, so a single SCRIPT element takes the scripts of
    // the entire subtree. It is left open, and *opened tells the caller that it needs closing.
    if (!*opened) vorna_widget_write(widget, "<SCRIPT TYPE=\"text/javascript\">\n<!--\n");
    *opened = true;
    vorna_widget_write(widget, widget->script);
  }
  for (auto& child : widget->children) vorna_widget_write_scripts(child.get(), opened);
}

void vorna_widget_redirect(vorna_widget* widget, const std::string& url) {
  vorna_trans_redirect(widget->request, url.c_str(), 0, 1, 0);
}

// ---- values ----

bool vorna_widget_needs_apply(const vorna_widget* widget) {
  // Climbs to the nearest widget that does not inherit, or to the root, and takes its setting. An
  // "na" of "no" on a form thus also holds for the fields below it that still inherit.
  if (widget->inherit_apply && widget->parent) return vorna_widget_needs_apply(widget->parent);
  return widget->needs_apply;
}

void vorna_widget_store(vorna_widget* widget, const std::optional<std::string>& text) {
  // Without a text the configuration stays as it is, but the pending value is forgotten in both
  // cases.
  if (text)
    vorna_conf_set(&vorna_console_conf, widget->conf_path().c_str(), text->c_str(), int(widget->store_flags()),
                   vorna_widget_needs_apply(widget) ? 1 : 0);
  widget->forget_pending();
}

bool vorna_widget_form_has_inputs(const vorna_widget* widget) {
  // Checks the direct children of the widget and of each widget above it: an input beside the
  // widget counts, one nested inside a sibling does not.
  for (const vorna_widget* at = widget; at; at = at->parent)
    for (const auto& child : at->children)
      if (child->is_input) return true;
  return false;
}

// The cursor only exchanges two siblings; a move is a run of exchanges of
// neighbours, so the elements in between keep their order.
int vorna_widget_move_element(vorna_widget* widget, std::string_view element_name, uint32_t from, uint32_t to) {
  // Without an element name the elements are the widget's own path with an
  // index.
  std::string base = widget->conf_path() + (element_name.empty() ? "" : "/") + std::string(element_name) + "@";
  int notify = widget->notify_moves() ? 1 : 0;
  // Moving 1 to 3 in a, b, c, d exchanges 1 with 2, then 2 with 3, and gives a, c, d, b. Equal
  // positions succeed without an exchange. A refused exchange ends the move, and the earlier ones
  // stay in place.
  for (uint32_t at = from; at != to; at = at < to ? at + 1 : at - 1) {
    uint32_t next = at < to ? at + 1 : at - 1;
    if (!vorna_conf_reorder(&vorna_console_conf, (base + std::to_string(at)).c_str(),
                            (base + std::to_string(next)).c_str(), notify))
      return 0;
  }
  return 1;
}

std::optional<std::string> vorna_widget_pending_lookup(const vorna_widget* widget, const char* sub_name,
                                                       const char* fallback) {
  std::string key = widget->url_path();
  if (sub_name) key += std::string("/") + sub_name;
  std::string text;
  // A pending empty text counts as a value and is returned; the fallback is used only when nothing
  // is pending under the key.
  if (vorna_console_pending_get(key, &text)) return text;
  if (fallback) return std::string(fallback);
  return std::nullopt;
}

// Searches in the same order as vorna_widget::error, but gives the widget that holds the message
// instead of its text.
vorna_widget* vorna_widget_find_error(vorna_widget* widget) {
  if (widget->error_text) return widget;
  for (auto& child : widget->children)
    if (vorna_widget* found = vorna_widget_find_error(child.get())) return found;
  return nullptr;
}
