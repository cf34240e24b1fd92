/*
 * Turns the widget tree into console pages and the browser's posts into configuration changes.
 * handle_post goes down the tree first and records sent values and pressed buttons; serve then
 * acts on the pressed button or renders the page. Text fields start from a pending value, else the
 * configuration, else the default, and normalize keeps each new text pending until forget_pending.
 * An automatic form saves its children only after validate succeeds, then redirects or restarts; a
 * failed check falls through to rendering with the error. page_head, the content and footer must
 * run in that order, sharing open HTML elements.
 */
#include "console/forms.h"

#include "acme/acme_bot.h"
#include "console/acmeview.h"
#include "console/console.h"
#include "console/dico.h"
#include "console/panes.h"
#include "console/xmlnode.h"
#include "control/conf_cursor.h"
#include "http/trans.h"
#include "runtime/ascii.h"
#include "runtime/codec.h"
#include "runtime/nvlist.h"
#include "runtime/password.h"
#include "runtime/string.h"
#include "runtime/version.h"

namespace {

using vorna::console::attribute;

constexpr const char* save_error_text =
    "Cannot save the configuration file. Check if the disk is full or if you have the permission to write to the "
    "file and retry.";

// The update-check page's address (a build setting) without its query.
std::string update_page() {
  vorna_string* url = vorna_runtime_update_check_url();
  std::string text = url ? std::string(vorna_string_view(url)) : std::string();
  if (url) vorna_object_release(url);
  return text.substr(0, text.find('?'));
}

bool yes(const std::string& text) { return vorna_ascii_iequals(text, "yes"); }
bool no(const std::string& text) { return vorna_ascii_iequals(text, "no"); }

std::string percent_encoded(const char* url) {
  vorna_string* source = vorna_string_new(url);
  vorna_string* out = vorna_string_new("");
  std::string text = url;
  if (source && out && vorna_codec_percent_encode(out, source)) text = vorna_string_view(out);
  if (source) vorna_object_release(source);
  if (out) vorna_object_release(out);
  return text;
}

// Makes a child and hands it to the parent, which owns it; the returned pointer only borrows it
// and ends with remove_child. The cast is not checked, so T must fit the class that class_name
// creates. Null when the child could not be made.
template <typename T>
T* add_button(vorna_widget* parent, const char* class_name, std::string_view name, const char* caption) {
  vorna_widget_ptr made = parent->create_child(class_name, name, caption, nullptr, nullptr, nullptr);
  auto* button = static_cast<T*>(made.get());
  if (made) parent->add_child(std::move(made));
  return button;
}

uint32_t decimal(const std::string& text) { return uint32_t(std::strtoul(text.c_str(), nullptr, 10)); }

const char* whitespace = "\t\n\v\f\r ";

std::string trimmed(std::string text, const std::string& characters) {
  // Nothing but trimmed characters, or no text at all, gives an empty result. Characters inside
  // the text stay: trimming - from --a-b- gives a-b.
  size_t start = text.find_first_not_of(characters);
  if (start == std::string::npos) return {};
  size_t end = text.find_last_not_of(characters);
  return text.substr(start, end - start + 1);
}

// Forms from the root down to the widget, outermost first.
std::vector<vorna_widget*> forms_above(vorna_widget* widget, const vorna_widget* stop = nullptr) {
  std::vector<vorna_widget*> forms;
  // The walk goes from the inside out, so each form is put in front of those already found. The
  // stop widget is left out.
  for (vorna_widget* at = widget; at && at != stop; at = at->parent)
    if (at->is_a("wform")) forms.insert(forms.begin(), at);
  return forms;
}

vorna_widget* nearest_form(vorna_widget* widget) {
  for (vorna_widget* at = widget; at; at = at->parent)
    if (at->is_a("wform")) return at;
  return nullptr;
}

}  // namespace

// None means that the request did not name the parameter, an empty text that it was sent empty.
// Fields rely on the difference: a cleared field changes its value, an absent one keeps it.
std::optional<std::string> vorna_widget_parameter(vorna_nvlist* parameters, const std::string& name) {
  vorna_string* value = parameters ? vorna_nvlist_peek(parameters, name.c_str()) : nullptr;
  if (!value) return std::nullopt;
  return std::string(vorna_string_view(value));
}

// ---- wbutton ----

void vorna_wbutton_set_image(vorna_wbutton* button, const char* url) {
  if (url)
    button->image = percent_encoded(url);
  else
    button->image.reset();
}

void vorna_wbutton::render() {
  open_dir();
  std::string path = vorna_html_escape(url_path());
  std::string label = vorna_html_escape(caption);
  if (image)
    vorna_widget_write(this, "<INPUT CLASS=\"wbuttonimg\" TYPE=\"IMAGE\" SRC=\"" + *image + "\" BORDER=0 ALT=\"" +
                                 label + "\" TITLE=\"" + label + "\" NAME=\"" + path + "\"");
  else
    vorna_widget_write(this, "<INPUT CLASS=\"wbutton\" TYPE=\"SUBMIT\" NAME=\"" + path + "\" VALUE=\"" + label + "\"");
  vorna_widget_write_id(this, nullptr, nullptr);
  vorna_widget_write_attributes(this);
  vorna_widget_write(this, ">");
  close_dir();
}

bool vorna_wbutton::handle_post(vorna_nvlist* parameters) {
  // A browser reports a clicked image button as two coordinates, name.x and name.y, and a plain
  // one under its bare name. Whether the button has an image must therefore be the same here as
  // when the page was drawn.
  std::string key = url_path() + (image ? ".x" : "");
  pressed = vorna_widget_parameter(parameters, key).has_value();
  return pressed;
}

// ---- wtext ----

bool vorna_wtext::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                       const char* widget_dpath) {
  if (!vorna_widget::init(trans, widget_name, caption_text, widget_dpath)) return false;
  is_input = true;
  return true;
}

void vorna_wtext::load(const vorna_widget_arguments* arguments) {
  // Later calls must not start over: after wpassword drops its inputs' pending texts, a second
  // load would lose the typed passwords before validate compares them.
  if (loaded) return;
  if (element) {
    if (attribute(element, "readonly") == "yes") readonly = true;
    if (attribute(element, "setempty") == "no") setempty = false;
    if (attribute(element, "notempty") == "no") may_be_empty = true;
    if (attribute(element, "trim") == "no") trim = false;
    bool has = false;
    std::string chars = attribute(element, "trimchars", &has);
    if (has) trimchars = chars;
    // Some field classes preset a size that only the description may change.
    std::string size_text = attribute(element, "textsize", &has);
    if (has) textsize = decimal(size_text);
    std::string row_text = attribute(element, "rows", &has);
    if (has) rows = decimal(row_text);
    // Several rows turn store_cdata on by default, and protected overrides that in both
    // directions: rows=3 with protected=no leaves it off.
    store_cdata = rows >= 2;
    std::string protect = attribute(element, "protected");
    if (protect == "yes") store_cdata = true;
    if (protect == "no") store_cdata = false;
  }
  vorna_widget::load(arguments);
  // A value typed but not saved yet wins over the stored one, and the default serves only where
  // the configuration has nothing. After normalize the text is set, if only to an empty one.
  std::optional<std::string> start = pending_value(nullptr);
  if (!start) start = conf_value(nullptr, nullptr);
  if (!start) start = attribute(element, "default");
  normalize(start);
}

// Whitespace goes first and trimchars second, so blanks uncovered by the second step stay: with
// trimchars set to a slash, the text "/ a /" becomes " a ". Classes that override this convert the
// value and then call it, so that the result is kept pending too.
void vorna_wtext::normalize(const std::optional<std::string>& value) {
  std::string plain = value.value_or("");
  if (trim) plain = trimmed(plain, whitespace);
  if (trimchars) plain = trimmed(plain, *trimchars);
  text = plain;
  keep_pending();
}

void vorna_wtext::save() {
  // With setempty=no an empty field makes no new element, but an existing one is still emptied.
  if (text && text->empty() && !setempty && !conf_exists(nullptr)) return;
  vorna_widget::save();
}

// Draws the field in one of three shapes: a one-line input, a text area from 2 rows on, or bare
// text when readonly, which leaves the browser nothing to send. Without a type, the password flag
// chooses between PASSWORD and TEXT. extra is written as it is and must be ready markup starting
// with a blank.
void vorna_wtext_render_input(vorna_wtext* field, const char* type, const char* extra) {
  vorna_widget* w = field;
  field->open_dir();
  bool area = field->rows >= 2;
  if (!field->readonly && !area) {
    vorna_widget_write(w, std::string("<INPUT CLASS=\"wtext\" ONFOCUS=\"this.select()\" TYPE=") +
                              (type ? type : field->password ? "PASSWORD" : "TEXT"));
    vorna_widget_write_id(w, nullptr, nullptr);
    vorna_widget_write_attributes(w);
    // The quote that closes NAME is written by one of the next pieces: the SIZE piece begins with
    // it and leaves its own value open, so the single quote after it closes whichever came last.
    vorna_widget_write(w, " NAME=\"" + vorna_html_escape(field->url_path()));
    if (field->textsize) vorna_widget_write(w, "\" SIZE=\"" + std::to_string(field->textsize));
    vorna_widget_write(w, "\"");
    if (extra) vorna_widget_write(w, extra);
    vorna_widget_write(w, " VALUE=\"");
  } else if (!field->readonly) {
    vorna_widget_write(w, "<TEXTAREA CLASS=\"wtext\" onfocus=\"this.select()\" NAME=\"" +
                              vorna_html_escape(field->url_path()) + "\" ROWS=\"" + std::to_string(field->rows) + "\"");
    if (field->textsize) vorna_widget_write(w, " COLS=\"" + std::to_string(field->textsize) + "\"");
    vorna_widget_write_id(w, nullptr, nullptr);
    vorna_widget_write_attributes(w);
    if (extra) vorna_widget_write(w, extra);
    vorna_widget_write(w, ">");
  }
  vorna_widget_write_escaped(w, field->text.value_or(""));
  if (!field->readonly) vorna_widget_write(w, area ? "</TEXTAREA>" : "\"> ");
  field->close_dir();
}

void vorna_wtext::render() { vorna_wtext_render_input(this, nullptr, nullptr); }

bool vorna_wtext::handle_post(vorna_nvlist* parameters) {
  load(nullptr);
  // A display-only field shows the stored value; a posted one must not
  // change it.
  std::optional<std::string> sent = readonly ? std::nullopt : vorna_widget_parameter(parameters, url_path());
  if (sent) {
    normalize(sent);
    posted = true;
  }
  return posted;
}

bool vorna_wtext::validate() {
  load(nullptr);
  // Only a posted field can fail for being empty; a page that is merely opened reports nothing.
  if (may_be_empty || !posted) return true;
  if (text && !text->empty()) return true;
  set_error("@empty_parameter");
  return false;
}

// ---- wform ----

bool vorna_console_help_shown() {
  vorna_string* value = vorna_conf_get(&vorna_console_conf, "root/console/help", nullptr);
  bool shown = !value || vorna_ascii_iequals(vorna_string_view(value), "yes");
  if (value) vorna_object_release(value);
  return shown;
}

void vorna_console_toggle_help() {
  vorna_conf_set(&vorna_console_conf, "root/console/help", vorna_console_help_shown() ? "no" : "yes", 0, 0);
}

// Caption and icon follow the setting, so this must run again after each change of it, as serve
// does after a toggle.
void vorna_wform_update_help_button(vorna_wform* form) {
  if (!form->help_button) return;
  bool shown = vorna_console_help_shown();
  vorna_widget_set_caption(form->help_button, shown ? "@hide_help" : "@show_help");
  vorna_wbutton_set_image(form->help_button, shown ? "/rsrc/close.gif" : "/rsrc/help.gif");
}

bool vorna_wform::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                       const char* widget_dpath) {
  if (!vorna_widget::init(trans, widget_name, caption_text, widget_dpath)) return false;
  hidden = true;
  restart_button = add_button<vorna_wbutton>(this, "wbutton", "restart", "@restart");
  help_button = add_button<vorna_wbutton>(this, "wbutton", "showhidehelp", nullptr);
  if (!restart_button || !help_button) return false;
  vorna_wform_update_help_button(this);
  return true;
}

void vorna_wform::load(const vorna_widget_arguments* arguments) {
  vorna_widget::load(arguments);
  for (auto& child : children) child->load(nullptr);
  vorna_wform_update_help_button(this);
}

bool vorna_wform::handle_post(vorna_nvlist* parameters) {
  bool taken = false;
  // The child is called before taken is looked at; the other way round, the first child that takes
  // something would keep the parameters from the rest.
  for (auto& child : children) taken = child->handle_post(parameters) || taken;
  // The link in an error banner carries ?validate, so that the form it opens checks itself and
  // marks its own faulty field.
  if (vorna_widget_parameter(parameters, "validate")) validate();
  return taken;
}

bool vorna_wform::serve() {
  if (restart_button && restart_button->pressed) {
    restart_page();
    return true;
  }
  if (help_button && help_button->pressed) {
    vorna_console_toggle_help();
    vorna_wform_update_help_button(this);
  }
  render();
  return true;
}

void vorna_wform::render() {
  page_head();
  vorna_wform_write_content(this);
  footer();
}

namespace {

// showItem remembers each element's own display value in disp the first time it touches it, so
// that showing it again restores that value rather than a fixed one.
constexpr const char* page_script =
    "function zelement(id) {\n"
    "  if (document.getElementById) return document.getElementById(id);\n"
    "  if (document.all) return document.all[id];\n"
    "  if (document.layers) return document.layers[id];\n"
    "  return null;\n"
    "}\n"
    "var disp = {};\n"
    "function showItem(id, shown) {\n"
    "  var e = zelement(id);\n"
    "  if (!e) return;\n"
    "  if (!(id in disp)) disp[id] = e.style.display;\n"
    "  e.style.display = shown ? disp[id] : 'none';\n"
    "}\n";

// Rows of the panes not chosen are hidden; so are the pane headers, which
// only stand in for this script where it does not run.
constexpr const char* update_items_script =
    "function updateItems(items) {\n"
    "  if (items.length > 0 && zelement(items[0] + '_QHeader')) {\n"
    "    for (var j = 0; j + 1 < items.length; j += 2) showItem(items[j] + '_QHeader', false);\n"
    "  }\n"
    "  for (var i = 0; i + 1 < items.length; i += 2) {\n"
    "    var show = true, pairs = items[i + 1];\n"
    "    for (var k = 0; k + 1 < pairs.length; k += 2) {\n"
    "      var e = zelement(pairs[k]);\n"
    "      if (e && e.value != pairs[k + 1]) show = false;\n"
    "    }\n"
    "    showItem(items[i], show);\n"
    "  }\n"
    "}\n";

void collect_onload(vorna_widget* widget, std::string* out) {
  if (!widget->onload.empty()) *out += ";" + widget->onload;
  for (auto& child : widget->children) collect_onload(child.get(), out);
}

std::string request_path(vorna_widget* widget) {
  vorna_string* path = widget->request ? widget->request->path : nullptr;
  return path ? std::string(vorna_string_view(path)) : "/";
}

}  // namespace

// Appends to the script, so page_head must have set it before. The list alternates an item's id
// with an array of pairs of element id and wanted value: the item shows only if every element that
// exists has its wanted value, so a missing element hides nothing.
void vorna_wform_add_update_script(vorna_wform* form) {
  form->script += update_items_script;
  form->script += "function update() { updateItems([" + vorna_wpane_visibility_list(form) + "]); }\n";
}

void vorna_wform::page_head() {
  load(nullptr);
  uint32_t every = decimal(attribute(element, "reload_every"));
  std::string here = request_path(this);
  vorna_widget_write_page_head(this, every ? here.c_str() : nullptr, every);
  vorna_widget_write(this, "<TITLE>" + vorna_html_escape(caption) +
                               "</TITLE><LINK REL=\"StyleSheet\" HREF=\"/rsrc/console.css\" TYPE=\"text/css\">");
  script = page_script;
  vorna_wform_add_update_script(this);
  // The quote opened here is closed after the whole tree has added its pieces, each with a leading
  // semicolon. The result must be in attributes before the BODY tag is written.
  std::string onload_attribute = "onload=\"update()";
  collect_onload(this, &onload_attribute);
  vorna_widget_add_attributes(this, onload_attribute + "\"");
  bool opened = false;
  vorna_widget_write_scripts(this, &opened);
  if (opened) vorna_widget_write(this, "\n//--></SCRIPT>");
  vorna_widget_write(this, "</HEAD><BODY ");
  vorna_widget_write_dir_attribute(this);
  vorna_widget_write(this, " " + attributes + ">");
  vorna_widget_write(this, "<FORM ID=\"main\" METHOD=POST ACTION=\"" + vorna_html_escape(here) + "\"");
  vorna_widget_write_dir_attribute(this);
  vorna_widget_write(this, "><HEADER CLASS=\"cd-header\"><DIV><DIV CLASS=\"cd-header2\">");
  vorna_widget_write(this, "<INPUT TYPE=\"HIDDEN\" NAME=\"$$ajqzl\" VALUE=\"" + vorna_html_escape(vorna_console_token()) +
                               "\">");
  vorna_widget_write(this, "<H2");
  vorna_widget_write_dir_attribute(this);
  vorna_widget_write(this, ">" + vorna_html_escape(caption) +
                               "</H2></DIV><A ID=\"toggle\" class=\"cd-primary-nav-trigger\"><SPAN "
                               "CLASS=\"cd-menu-icon\"></SPAN></A></DIV></HEADER>");
  vorna_widget_write(this, "<NAV CLASS=\"cd-primary-nav\"><DIV CLASS=\"wform_location\" ");
  vorna_widget_write_dir_attribute(this);
  vorna_widget_write(this, "><OL>");
  std::vector<vorna_widget*> trail = forms_above(this);
  for (size_t i = 0; i < trail.size(); ++i) {
    bool last = i + 1 == trail.size();
    std::string path = trail[i]->url_path();
    vorna_widget_write(this, "<LI>");
    // The last entry is the page itself and carries no link. The root's path may be empty, and an
    // empty HREF would lead back to the current page, hence the slash.
    if (!last) vorna_widget_write(this, "<A HREF=\"" + vorna_html_escape(path.empty() ? "/" : path) + "\">");
    vorna_widget_write_escaped(this, trail[i]->caption);
    if (!last) vorna_widget_write(this, "</A>");
    vorna_widget_write(this, "</LI>");
  }
  vorna_widget_write(this, "</OL></DIV><DIV CLASS=\"wform_help_bar\"><A HREF=\"" +
                               vorna_widget_help_url(this).value_or("/doc/index.html") + "\" TARGET=\"VWSDOC\">");
  vorna_widget_write_translated(this, "@help");
  vorna_widget_write(this, "</A></DIV></NAV><MAIN><DIV CLASS=\"wform_form\" SPELLCHECK=\"false\"><DIV "
                           "CLASS=\"wform_form_wo_help\">");
}

void vorna_wform_write_content(vorna_wform* form) {
  std::optional<std::string> err = form->error();
  vorna_widget* w = nullptr;
  // An error of the form comes before a failed save. With the save message w stays null, so no
  // field is named for it.
  if (!err && !vorna_console_save_ok)
    err = save_error_text;
  else
    w = vorna_widget_find_error(form);
  if (err) {
    vorna_widget_write(form, "<DIV CLASS=\"wform_error\"><IMG SRC=\"/rsrc/error.gif\"><SPAN>");
    if (w) {
      vorna_widget_write_translated(form, "@error_in_1");
      vorna_widget_write(form, "<B><BDI>" + vorna_html_escape(w->caption) + "</BDI></B>");
      vorna_widget* sub = nearest_form(w);
      if (sub && sub != form) {
        std::string names;
        // Names the forms between this page and the field, outermost first, this page left out,
        // for example Hosts :: Edit. The link opens the innermost one.
        for (vorna_widget* f : forms_above(sub, form)) names += (names.empty() ? "" : " :: ") + f->caption;
        vorna_widget_write(form, " in <A HREF=\"" + vorna_html_escape(sub->url_path()) + "?validate\">" +
                                     vorna_html_escape(names) + "</A>");
      }
      vorna_widget_write(form, "</B>");
      vorna_widget_write_translated(form, "@error_in_2");
      vorna_widget_write(form, ": ");
    }
    vorna_widget_write_escaped(form, *err);
    if (w && w->error_detail) vorna_widget_write(form, "<BR/><PRE>" + vorna_html_escape(*w->error_detail) + "</PRE>");
    vorna_widget_write(form, "</SPAN></DIV>");
  } else if (vorna_console_conf.change_notified) {
    vorna_widget_write(form, "<DIV CLASS=\"wform_info\"><IMG SRC=\"/rsrc/info.gif\"><SPAN>");
    vorna_widget_write_translated(form, "@the_configuration_has_changed");
    // serve restarts without saving, so on a form with inputs the button would leave typed values
    // out of the configuration; there the message asks to validate first.
    if (form->restart_button && !vorna_widget_form_has_inputs(form->restart_button)) {
      vorna_widget_write_translated(form, " @press_restart_to_apply_modifications_1");
      form->restart_button->render();
      vorna_widget_write_translated(form, "@press_restart_to_apply_modifications_2");
    } else {
      vorna_widget_write_translated(form, " @validate_and_restart_to_apply_modifications");
    }
    vorna_widget_write(form, "</SPAN></DIV>");
  }
  if (!err) vorna_wform_write_acme_banner(form);
  form->buttons();
  vorna_widget_write(form, "</DIV>");
}

namespace {

// Draws one child as one or more rows; part hands them out until it returns null, so wpassword
// gets two. frame_open lives across calls, because neighbouring name and content rows share one
// frame: fields A and B, a full-width C and a field D give a frame with A and B, C alone, and a
// second frame with D.
void render_item(vorna_wform* form, vorna_widget* item, bool* frame_open, vorna_widget* erroneous) {
  // Nested forms have pages of their own, and buttons without content belong to the bar that
  // vorna_wform::buttons draws last.
  if (item->is_a("wform") || (item->is_a("wbutton") && !item->has_render_content())) return;
  bool bad = item == erroneous;
  for (uint32_t i = 0; vorna_widget* piece = item->part(i); ++i) {
    if (piece->is_a("wform") || (piece->is_a("wbutton") && !item->has_render_content())) continue;
    if (!piece->has_render_content()) {
      if (*frame_open) vorna_widget_write(form, "</DIV>");
      *frame_open = false;
      vorna_widget_write(form, bad ? "<DIV CLASS=\"wform_item_single_error\" " : "<DIV CLASS=\"wform_item_single\" ");
      vorna_widget_write_id(piece, nullptr, "Pane");
      vorna_widget_write(form, ">");
      piece->render();
      vorna_widget_write(form, "</DIV>");
      continue;
    }
    if (!*frame_open) vorna_widget_write(form, "<DIV CLASS=\"wform_frame\">");
    *frame_open = true;
    vorna_widget_write(form, "<DIV ");
    vorna_widget_write_id(piece, nullptr, "Pane");
    vorna_widget_write(form, bad ? "><DIV CLASS=\"wform_item_name_error\">" : "><DIV CLASS=\"wform_item_name\">");
    piece->render_name();
    vorna_widget_write(form, bad ? "</DIV><DIV CLASS=\"wform_item_content_error\">"
                                 : "</DIV><DIV CLASS=\"wform_item_content\">");
    piece->render_content();
    vorna_widget_write(form, "</DIV></DIV>");
  }
}

}  // namespace

void vorna_wform_render_items(vorna_wform* form, vorna_widget* first, const std::vector<vorna_widget_ptr>& items) {
  bool frame_open = false;
  vorna_widget* erroneous = vorna_widget_find_error(form);
  if (first) render_item(form, first, &frame_open, erroneous);
  for (const auto& item : items) render_item(form, item.get(), &frame_open, erroneous);
  if (frame_open) vorna_widget_write(form, "</DIV>");
}

void vorna_wform::buttons() {
  vorna_wform_render_items(this, nullptr, children);
  vorna_widget_write(this, "<DIV CLASS=\"wform_buttons\">");
  for (auto& child : children) {
    if (!child->is_a("wbutton") || child->has_render_content()) continue;
    // These two are children like the others but stay out of the bar; the restart button is drawn
    // in the message about changes.
    if (child.get() == restart_button || child.get() == help_button) continue;
    child->render();
    vorna_widget_write(this, "&nbsp;");
  }
  vorna_widget_write(this, "</DIV>");
}

void vorna_wform::footer() {
  // The whole markup passes through the translator unescaped, which replaces @_qs_version_; in the
  // link by its text.
  vorna_widget_write_translated_raw(
      this, std::string("</DIV></MAIN></FORM><FOOTER ID=\"copyright\">Vorna Web Server " VORNA_EDITION_TAG " ") +
                VORNA_VERSION_TEXT + " &mdash; <A TABINDEX=\"-1\" HREF=\"" + vorna_html_escape(update_page()) +
                "?@_qs_version_;\" TARGET=\"_blank\">Check for updates</A><BR/></FOOTER>");
  vorna_widget_write(this, "<SCRIPT TYPE=\"text/javascript\" SRC=\"/rsrc/zepto.js\"></SCRIPT><SCRIPT "
                           "TYPE=\"text/javascript\" SRC=\"/rsrc/console.js\"></SCRIPT></BODY></HTML>");
}

// ---- wautoform ----

bool vorna_wautoform::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                           const char* widget_dpath) {
  if (!vorna_wform::init(trans, widget_name, caption_text, widget_dpath)) return false;
  // The name starts with the console token, so a post counts as OK only if it carries that same
  // token in the parameter name.
  ok_button = add_button<vorna_wbutton>(this, "wbutton", vorna_console_token() + "bok", "@ok");
  cancel_button = add_button<vorna_wbutton>(this, "wbutton", "bcancel", "@cancel");
  retpath = "/..";
  return ok_button && cancel_button;
}

void vorna_wautoform::drop_cancel() {
  // Clearing the pointer after remove_child keeps serve from using a button that has left the
  // tree, and makes a second call do nothing.
  if (cancel_button) remove_child(cancel_button);
  cancel_button = nullptr;
}

void vorna_wautoform::drop_ok() {
  if (ok_button) remove_child(ok_button);
  ok_button = nullptr;
}

void vorna_wautoform::load(const vorna_widget_arguments* arguments) {
  vorna_widget::load(arguments);
  if (element) {
    if (no(attribute(element, "b_cancel"))) drop_cancel();
    if (no(attribute(element, "b_ok"))) drop_ok();
    bool has = false;
    std::string path = attribute(element, "retpath", &has);
    if (has) retpath = path;
    restart = yes(attribute(element, "restart"));
  }
  // The children are loaded before allows_cancel is read, so a class can decide it while loading.
  for (auto& child : children) child->load(nullptr);
  for (auto& child : children)
    if (!child->allows_cancel) {
      drop_cancel();
      // drop_cancel changes the list being walked, so the loop must end here.
      break;
    }
  vorna_wform_update_help_button(this);
}

bool vorna_wautoform::serve() {
  for (auto& child : children) {
    // Widgets on the page act first, for example an edit button that redirects, and one that
    // answers ends the request. Nested forms are passed over.
    if (child->is_a("wform") || !child->serve()) continue;
    return true;
  }
  if (ok_button && ok_button->pressed && validate()) {
    // Asked before saving, because saving can make the element and the answer would then be lost.
    new_element = !conf_exists(nullptr);
    save_children();
    forget_pending();
    if (new_element) vorna_wautoform_apply_init(this);
    if (restart)
      restart_page();
    else
      redirect(retpath.value_or(""), "");
    return true;
  }
  if (cancel_button && cancel_button->pressed) {
    forget_pending();
    redirect(retpath.value_or(""), "");
    return true;
  }
  return vorna_wform::serve();
}

// Fills in starting values of a newly made element from the init children of the description. An
// init applies if its system expression holds and, when "if" is given with eq or geq, the current
// value at that path passes; eq decides alone when both stand there.
void vorna_wautoform_apply_init(vorna_wautoform* form) {
  for (vorna_xml_node* init : vorna::console::child_elements(form->element, "init")) {
    if (!vorna_widget_eval_system(attribute(init, "system").c_str())) continue;
    bool has_if = false, has_eq = false, has_geq = false;
    std::string guard = attribute(init, "if", &has_if);
    std::string eq = attribute(init, "eq", &has_eq);
    std::string geq = attribute(init, "geq", &has_geq);
    if (has_if && (has_eq || has_geq)) {
      std::string current = form->conf_value(guard.c_str(), "").value_or("");
      if (has_eq ? current != eq : current < geq) continue;
    }
    bool has_dpath = false, has_value = false;
    std::string target = attribute(init, "dpath", &has_dpath);
    std::string value = attribute(init, "value", &has_value);
    if (!has_dpath || !has_value) continue;
    // The target is relative to the form: dpath=port under root/server/host@3 sets
    // root/server/host@3/port.
    vorna_conf_set(&vorna_console_conf, (form->conf_path() + "/" + target).c_str(), value.c_str(), 0,
                   no(attribute(init, "na")) ? 0 : 1);
  }
}

// ---- wstatic ----

void vorna_wstatic::render() {
  open_dir();
  vorna_widget_write(this, "<DIV CLASS=\"wstatic\"");
  vorna_widget_write_attributes(this);
  vorna_widget_write(this, ">" + vorna_html_escape(caption) + "</DIV>");
  close_dir();
}

// ---- wsingleedit ----

void vorna_wsingleedit::load(const vorna_widget_arguments* arguments) {
  if (!loaded && element) {
    if (vorna_xml_node* child = vorna::console::first_child_element(element, "child")) {
      bool has = false;
      std::string edit_class = attribute(element, "editclass", &has);
      if (!has) edit_class = "wautoform";
      std::string label = attribute(element, "caption", &has);
      std::string sub_caption = (has ? label : std::string("@edit;")) + " - " + caption;
      vorna_widget_ptr page = create_child(edit_class.c_str(), "edit", sub_caption.c_str(), "", nullptr, child);
      if (page) {
        // editclass may name a class that is no form, and retpath is set only on forms. The
        // default goes up two levels, because the page lies below this button and the button below
        // its form.
        if (auto* form = dynamic_cast<vorna_wform*>(page.get())) {
          std::string back = attribute(element, "retpath", &has);
          form->retpath = has ? back : "/../..";
        }
        page->anchor_part = false;
        add_child(std::move(page));
      }
    }
  }
  vorna_widget::load(arguments);
}

bool vorna_wsingleedit::serve() {
  if (!pressed) return false;
  redirect("/edit", "");
  return true;
}

void vorna_wsingleedit::render_content() {
  std::string own = caption;
  bool has = false;
  std::string label = attribute(element, "caption", &has);
  // The button face needs its own label, while caption names the row. The button's render reads
  // caption, so it is exchanged for the call and put back.
  caption = vorna_dico_translate(has ? label : "@edit;", nullptr) + "...";
  vorna_wbutton::render();
  caption = own;
}

// ---- wlangform ----

bool vorna_wlangform::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                           const char* widget_dpath) {
  if (!vorna_wform::init(trans, widget_name, caption_text, widget_dpath)) return false;
  for (vorna_dico* dico : vorna_dico_langset_global.languages) {
    vorna_wbutton* button = add_button<vorna_wbutton>(this, "wbutton", dico->langid, nullptr);
    if (!button) return false;
    button->caption = dico->name;
    button->rtl = dico->rtl != 0;
    language_buttons.push_back(button);
  }
  for (vorna_dico* dico : vorna_dico_langset_global.languages) {
    // Looked up in this dictionary alone, without falling back to English, so a language without
    // the greeting adds no line.
    const std::string* greeting = vorna_dico_get(dico, "choose_language");
    if (!greeting) continue;
    vorna_wstatic* text = add_button<vorna_wstatic>(this, "wstatic", "", nullptr);
    if (!text) return false;
    text->caption = *greeting;
    text->rtl = dico->rtl != 0;
  }
  retpath = "/..";
  return true;
}

bool vorna_wlangform::serve() {
  for (vorna_wbutton* button : language_buttons) {
    if (!button->pressed) continue;
    save_children();
    // The button's name is the language id, so this stores the choice at the form's own path.
    vorna_widget_store(this, button->name);
    forget_pending();
    // The ACME client asks its authority in the new language from now on.
    if (vorna_acme_bot* bot = vorna_acme_current_bot) vorna_acme_bot_set_language(bot, button->name.c_str());
    forget_pending();
    redirect(retpath.value_or("/.."), "");
    return true;
  }
  return vorna_wform::serve();
}

// ---- wpassword ----

bool vorna_wpassword::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                           const char* widget_dpath) {
  if (!vorna_wtext::init(trans, widget_name, caption_text, widget_dpath)) return false;
  first = add_button<vorna_wtext>(this, "wtext", "$pass1", "@password");
  second = add_button<vorna_wtext>(this, "wtext", "$pass2", "@password_again");
  if (!first || !second) return false;
  first->password = second->password = true;
  return true;
}

void vorna_wpassword::load(const vorna_widget_arguments* arguments) {
  if (!loaded && element) {
    bool has = false;
    std::string login = attribute(element, "dlogin", &has);
    // dlogin is relative to the parent: login below root/console gives root/console/login. Without
    // a parent it is taken as a full path.
    if (has) login_path = parent ? parent->conf_path() + "/" + login : login;
  }
  vorna_wtext::load(arguments);
}

vorna_widget* vorna_wpassword::part(uint32_t index) {
  if (index == 0) return first;
  if (index == 1) return second;
  return nullptr;
}

bool vorna_wpassword::handle_post(vorna_nvlist* parameters) {
  // Cleared first, as the text field's handle_post only ever sets it, and value depends on it to
  // tell a new password from the stored one.
  posted = false;
  load(nullptr);
  bool one = first->vorna_wtext::handle_post(parameters);
  bool two = second->vorna_wtext::handle_post(parameters);
  posted = one || two;
  // The typed passwords are never shown again nor kept between requests.
  first->forget_pending();
  second->forget_pending();
  return posted;
}

bool vorna_wpassword::validate() {
  load(nullptr);
  if (!posted) return true;
  // Only the first input is checked for emptiness; a second one left empty fails the comparison.
  if (!first->vorna_wtext::validate()) return false;
  if (first->text.value_or("") != second->text.value_or("")) {
    first->set_error("@passwords_do_not_match");
    return false;
  }
  return true;
}

// Unposted, the field returns the text field's value unchanged. Posted, it returns a digest over
// login and password, not the typed text, and none if the login path is missing, the inputs differ
// or the digest cannot be made.
std::optional<std::string> vorna_wpassword::value() {
  if (!posted) return vorna_wtext::value();
  if (!login_path || !validate()) return std::nullopt;
  // The login comes from the configuration, not from the request, so a login changed on the same
  // page has to be saved before this field is.
  vorna_string* login = vorna_conf_get(&vorna_console_conf, login_path->c_str(), nullptr);
  vorna_string* user = vorna_string_new(login ? vorna_string_text(login) : "");
  vorna_string* secret = vorna_string_new(first->text.value_or("").c_str());
  vorna_string* digest = user && secret ? vorna_codec_password_digest(user, secret) : nullptr;
  std::optional<std::string> result;
  if (digest) result = std::string(vorna_string_view(digest));
  for (vorna_string* s : {login, user, secret, digest})
    if (s) vorna_object_release(s);
  return result;
}
