/*
 * Shows repeated configuration elements as a table whose rows can be edited, deleted, moved and
 * added. Loading a list makes an item per element and then a template, which stands in for
 * headings and column counts when the list is empty. An item makes its edit and delete pages on
 * its first load, and its row values come from the fields of the edit page. A press is offered to
 * the items before the add button; moves, additions and deletions end in a redirect. Items read
 * index, is_new and the list's last_index, so these must be set before an item is loaded.
 */
#include "console/lists.h"

#include <climits>
#include <cstdlib>

#include "console/console.h"
#include "console/dico.h"
#include "console/xmlnode.h"

namespace {

using vorna::console::attribute;

constexpr uint32_t no_limit = UINT32_MAX;

// The parent owns the button; the returned pointer only refers to it. Null means that creation
// failed, which both init methods turn into their own failure.
vorna_wbutton* make_button(vorna_widget* parent, const std::string& name, const char* caption, const char* image) {
  vorna_widget_ptr made = parent->create_child("wbutton", name, caption, nullptr, nullptr, nullptr);
  auto* button = static_cast<vorna_wbutton*>(made.get());
  if (!button) return nullptr;
  if (image) vorna_wbutton_set_image(button, image);
  parent->add_child(std::move(made));
  return button;
}

void set_retpath(vorna_widget* page, const std::string& retpath) {
  // The page's class can come from the description, so it need not be a form; then no path is set.
  if (auto* form = dynamic_cast<vorna_wform*>(page)) form->retpath = retpath;
}

// The texts the runtime's escaping writes back to what they stand for.
std::string html_unescaped(const std::string& text) {
  static const std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
  std::string plain;
  // One pass from the left, and what it yields is not read again: "&amp;lt;" becomes "&lt;", not
  // "<". Other entities stay as they are.
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : entities) {
        if (text.compare(i, entity.size(), entity) != 0) continue;
        plain += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) plain += text[i++];
  }
  return plain;
}

std::vector<std::string> escaped_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(vorna_html_escape(text));
  return out;
}

bool is_yes(vorna_xml_node* element, const char* name) { return attribute(element, name) == "yes"; }

}  // namespace

// ---- wlistitem ----

bool vorna_wlistitem::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                           const char* widget_dpath) {
  if (!vorna_widget::init(trans, widget_name, caption_text, widget_dpath)) return false;
  anchor_part = false;
  edit_button = make_button(this, name + ".bedit", "@edit", "/rsrc/edit.gif");
  delete_button = make_button(this, name + ".bdel", "@delete", "/rsrc/delete.gif");
  return edit_button && delete_button;
}

vorna_wlist* vorna_wlistitem::list() const {
  return parent && parent->is_a("wlist") ? static_cast<vorna_wlist*>(parent) : nullptr;
}

void vorna_wlistitem::make_pages() {
  vorna_wlist* holder = list();
  if (holder && holder->ordered) {
    // The ends wrap round: the first element's up button sends it to the end and the last one's
    // down button to the front, so these two get other captions and pictures.
    bool first = index == 0;
    bool last = index == holder->last_index;
    up_button = make_button(this, name + ".bup", first ? "@make_last" : "@move_up",
                            first ? "/rsrc/last.gif" : "/rsrc/up.gif");
    down_button = make_button(this, name + ".bdown", last ? "@make_first" : "@move_down",
                              last ? "/rsrc/first.gif" : "/rsrc/down.gif");
  }
  // A new element may have a form of its own: an "add" child of the description, if there is one,
  // replaces it for the edit page.
  vorna_xml_node* added = is_new ? vorna::console::first_child_element(element, "add") : nullptr;
  vorna_xml_node* description = added ? added : element;
  bool has_retpath = false;
  std::string retpath = attribute(element, "retpath", &has_retpath);
  if (!has_retpath) retpath = "/../../..";

  bool has_class = false;
  std::string edit_class = attribute(element, "editclass", &has_class);
  if (!has_class) edit_class = "wlistitemautoform";
  if (vorna_widget_ptr page = create_child(edit_class.c_str(), "edit", nullptr, "", nullptr, description)) {
    page->anchor_part = false;
    set_retpath(page.get(), retpath);
    edit_page = page.get();
    add_child(std::move(page));
  }
  std::string delete_class = attribute(element, "delclass", &has_class);
  if (!has_class) delete_class = "wdellistitemform";
  if (vorna_widget_ptr page = create_child(delete_class.c_str(), "del", nullptr, "", nullptr, nullptr)) {
    page->caption = vorna_dico_translate("@delete; - ", nullptr) + caption;
    page->rtl = rtl;
    set_retpath(page.get(), retpath);
    delete_page = page.get();
    add_child(std::move(page));
  }
}

void vorna_wlistitem::load(const vorna_widget_arguments* arguments) {
  if (pages_made_) return vorna_widget::load(arguments);
  // Set before the pages are made, because human_id below comes back here through summary_values
  // and plain_values; the flag sends such a call straight to the base load.
  pages_made_ = true;
  make_pages();
  vorna_widget::load(arguments);
  if (!edit_page) return;
  std::string title = caption + " - " + vorna_dico_translate(is_new ? "@add" : "@edit", nullptr);
  if (!is_new) title += " - " + human_id();
  edit_page->caption = title;
  edit_page->rtl = rtl;
}

std::vector<std::string> vorna_wlistitem::plain_values() {
  load(nullptr);
  std::vector<std::string> values;
  if (!edit_page) return values;
  edit_page->load(nullptr);
  for (auto& child : edit_page->children) child->collect_values(values);
  return values;
}

std::vector<std::string> vorna_wlistitem::summary_values() { return escaped_all(plain_values()); }

std::vector<std::string> vorna_wlistitem::summary_captions() {
  load(nullptr);
  std::vector<std::string> captions;
  if (!edit_page) return captions;
  edit_page->load(nullptr);
  for (auto& child : edit_page->children) child->collect_captions(captions);
  return escaped_all(captions);
}

// The values are escaped for the row; the question and the page caption
// escape what they write themselves, so the id is taken back to plain text.
std::string vorna_wlistitem::human_id() {
  std::vector<std::string> values = summary_values();
  vorna_wlist* holder = list();
  // An index beyond the values falls back to the first: with two values, 1 picks the second and 5
  // the first. The values come from the virtual summary_values, so a subclass with other cells
  // changes the id too.
  uint32_t at = holder ? holder->humanidindex : 0;
  if (at < values.size()) return html_unescaped(values[at]);
  return values.empty() ? std::string() : html_unescaped(values[0]);
}

std::vector<vorna_widget*> vorna_wlistitem::buttons() {
  std::vector<vorna_widget*> row_buttons = {edit_button, delete_button};
  vorna_wlist* holder = list();
  // A list of one element has last_index 0 and nothing to move. The number of buttons must agree
  // with action_count, which sizes the heading and the column spans.
  if (holder && holder->last_index != 0) {
    if (up_button) row_buttons.push_back(up_button);
    if (down_button) row_buttons.push_back(down_button);
  }
  return row_buttons;
}

uint32_t vorna_wlistitem::action_count() {
  uint32_t count = 2;
  vorna_wlist* holder = list();
  if (holder && holder->last_index != 0) count += (up_button ? 1 : 0) + (down_button ? 1 : 0);
  return count;
}

void vorna_wlistitem::head() {
  std::vector<std::string> captions = summary_captions();
  vorna_widget_write(this, "<THEAD><TR>");
  for (const std::string& caption_text : captions)
    vorna_widget_write(this, "<TD CLASS=\"wlist_item_content_head\">" + caption_text + "&nbsp;</TD>");
  for (uint32_t i = action_count(); i > 0; --i)
    vorna_widget_write(this, "<TD CLASS=\"wlist_item_action_head\">&nbsp;</TD>");
  vorna_widget_write(this, "</TR></THEAD>");
}

// C++ leaves open which of the two calls runs first, so neither summary_values nor buttons may
// count on the other having run.
void vorna_wlistitem::row(uint32_t row_index) {
  vorna_wlistitem_write_row(this, summary_values(), buttons(), row_index);
}

// Writes the values as they are, so they must arrive escaped; this lets a cell carry links and
// line breaks. Values without a matching caption get an empty label.
void vorna_wlistitem_write_row(vorna_wlistitem* item, const std::vector<std::string>& values,
                               const std::vector<vorna_widget*>& buttons, uint32_t row_index) {
  std::vector<std::string> captions = item->summary_captions();
  // The first row is odd to the reader.
  vorna_widget_write(item, row_index % 2 == 0 ? "<TR CLASS=\"wlist_item_odd\">" : "<TR CLASS=\"wlist_item_even\">");
  for (size_t i = 0; i < values.size(); ++i) {
    std::string cell;
    for (char c : values[i]) {
      if (c == '\t')
        cell += "<BR/>";
      else
        cell += c;
    }
    vorna_widget_write(item, "<TD CLASS=\"wlist_item_content\" data-label=\"" +
                                 (i < captions.size() ? captions[i] : std::string()) + "\">" +
                                 (cell.empty() ? std::string("&nbsp;") : cell) + "</TD>");
  }
  // A null button still takes a cell, so rows without buttons keep the columns of the others. The
  // class attribute stays open until one of the branches ends it.
  for (vorna_widget* button : buttons) {
    vorna_widget_write(item, "<TD CLASS=\"wlist_item_action");
    if (button) {
      vorna_widget_write(item, "\">");
      button->render();
    } else {
      vorna_widget_write(item, " wlist_item_action_none\">&nbsp;");
    }
    vorna_widget_write(item, "</TD>");
  }
  vorna_widget_write(item, "</TR>");
}

bool vorna_wlistitem::serve() {
  if (edit_button && edit_button->pressed && parent) {
    redirect("/edit", "");
    return true;
  }
  if (delete_button && delete_button->pressed) {
    redirect("/del", "");
    return true;
  }
  bool up = up_button && up_button->pressed;
  bool down = down_button && down_button->pressed;
  vorna_wlist* holder = list();
  if (!(up || down) || !holder) return false;
  uint32_t last = holder->last_index;
  // With three elements, up moves 2 to 1 and 0 to 2, while down moves 0 to 1 and 2 to 0.
  uint32_t to = up ? (index == 0 ? last : index - 1) : (index == last ? 0 : index + 1);
  vorna_widget_move_element(holder, holder->single.value_or(""), index, to);
  // The move gives elements new indices, so the list's pending values are dropped before the
  // redirect.
  holder->forget_pending();
  holder->redirect("/..", "");
  return true;
}

bool vorna_wlistitem::handle_post(vorna_nvlist* parameters) {
  load(nullptr);
  bool taken = false;
  // The call stands before taken, or the short circuit would skip the children behind the first
  // one that takes something.
  for (auto& child : children) taken = child->handle_post(parameters) || taken;
  return taken;
}

// The element's fields are checked on its edit page, the one place where
// they are shown and typed: its values are the pending ones typed there or
// else the stored ones. The item's own copies of the fields are never shown;
// loaded while the element did not exist yet, they would hold on to the
// empty value they were first given.
bool vorna_wlistitem::validate() {
  if (is_new) return true;
  load(nullptr);
  if (!edit_page) return true;
  edit_page->load(nullptr);
  for (auto& field : edit_page->children)
    if (!field->validate()) return false;
  return true;
}

// ---- wlist ----

bool vorna_wlist::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                       const char* widget_dpath) {
  if (!vorna_widget::init(trans, widget_name, caption_text, widget_dpath)) return false;
  // List changes are stored at once; a page holding a list has nothing to
  // cancel.
  allows_cancel = false;
  add_button = make_button(this, name + ".badd", "@add", nullptr);
  return add_button != nullptr;
}

void vorna_wlist_set_topname(vorna_wlist* list, bool flag) { list->topname = flag; }

// With single "host", 2 gives "host@2"; without it, "@2". Below "root/server" element_exists then
// looks for "root/server/host@2" or "root/server@2".
std::string vorna_wlist::element_name(uint32_t i) const { return single.value_or("") + "@" + std::to_string(i); }

// An element named "@i" is the list's own path with an index.
bool vorna_wlist::element_exists(uint32_t i) {
  std::string item = element_name(i);
  return vorna_conf_exists(&vorna_console_conf, (conf_path() + (item[0] == '@' ? "" : "/") + item).c_str()) == 1;
}

// Makes items from index 0 up to the first missing element or the limit. With elements 0 to 2 and
// no limit, item 3 becomes the template, a child like the others, and last_index is 2. With limit
// 2, items 0 and 1 are children, item 2 is held apart as the template and last_index is 1.
void vorna_wlist_load_items(vorna_wlist* list, const vorna_widget_arguments* arguments, uint32_t limit) {
  if (list->loaded) return;
  vorna_xml_node* element = list->element;
  bool has = false;
  // A missing attribute leaves single or itemclass as it was, so a value set beforehand survives.
  std::string text = attribute(element, "single", &has);
  if (has) list->single = text;
  text = attribute(element, "itemclass", &has);
  if (has) list->itemclass = text;
  if (is_yes(element, "topname")) vorna_wlist_set_topname(list, true);
  list->ordered = is_yes(element, "ordered");
  list->humanidindex = uint32_t(std::strtoul(attribute(element, "humanidindex").c_str(), nullptr, 10));
  list->readonly = is_yes(element, "readonly");

  vorna_xml_node* elements = vorna::console::first_child_element(element, "elements");
  std::string item_class = list->itemclass.value_or("wlistitem");
  uint32_t i = 0;
  for (;; ++i) {
    std::string item_name = list->element_name(i);
    bool exists = list->element_exists(i);
    vorna_widget_ptr made = list->create_child(item_class.c_str(), item_name, nullptr, item_name.c_str(), nullptr,
                                               elements);
    // The class name can come from the description. A widget that is no list item is dropped at
    // the end of the round, and new_item stays null.
    auto* item = dynamic_cast<vorna_wlistitem*>(made.get());
    list->new_item = nullptr;
    if (item) {
      item->caption = list->caption;
      item->rtl = list->rtl;
      item->is_new = !exists;
      item->index = i;
      list->new_item = item;
      if (i < limit)
        list->add_child(std::move(made));
      else
        list->kept_template = std::move(made);
    }
    if (!exists || i >= limit) break;
  }
  // The type is unsigned: an empty list leaves the loop with i at 0 and gets UINT32_MAX, which is
  // not 0 and differs from the template's index.
  list->last_index = i - 1;
  // The qualified call avoids the virtual load, which would lead back into this function.
  list->vorna_widget::load(arguments);
}

void vorna_wlist::load(const vorna_widget_arguments* arguments) { vorna_wlist_load_items(this, arguments, no_limit); }

// The heading and the footer take their columns from this item; an empty list falls back to the
// template.
vorna_wlistitem* vorna_wlist::first_item() {
  for (auto& child : children) {
    if (child.get() == add_button || child.get() == new_item) continue;
    if (auto* item = dynamic_cast<vorna_wlistitem*>(child.get())) return item;
  }
  return new_item;
}

// The head opens the frames and the table and the foot closes them, so a subclass that replaces
// table_rows has only rows to write.
void vorna_wlist::render() {
  table_head();
  table_rows();
  table_foot();
}

void vorna_wlist::table_head() {
  load(nullptr);
  open_dir();
  vorna_widget_write(this, "<DIV CLASS=\"wlist_frame\"");
  vorna_widget_write_id(this, nullptr, nullptr);
  vorna_widget_write(this, ">");
  if (topname) vorna_widget_write(this, "<DIV CLASS=\"wlist_name\">" + vorna_html_escape(caption) + ":</DIV>");
  vorna_widget_write(this, "<DIV CLASS=\"wlist_secondary_frame\"><TABLE CLASS=\"wlist\">");
  if (vorna_wlistitem* item = first_item()) item->head();
  vorna_widget_write(this, "<TBODY>");
}

void vorna_wlist::table_rows() { vorna_wlist_write_rows(this, 0); }

void vorna_wlist_write_rows(vorna_wlist* list, uint32_t first_row) {
  uint32_t row_index = first_row;
  for (auto& child : list->children) {
    if (child.get() == list->add_button || child.get() == list->new_item) continue;
    auto* item = dynamic_cast<vorna_wlistitem*>(child.get());
    if (item) item->row(row_index++);
  }
  // Rows written by the caller count too: with first_row above 0 the message is left out even if
  // the list has no elements.
  if (row_index != 0 || !list->new_item) return;
  vorna_wlistitem* model = list->new_item;
  size_t span = model->summary_captions().size() + model->action_count();
  vorna_widget_write(list, "<TR><TD CLASS=\"wlist_none\" COLSPAN=\"" + std::to_string(span) + "\">");
  vorna_widget_write_translated(list, "@empty_list");
  vorna_widget_write(list, "</TD></TR>");
}

void vorna_wlist::table_foot() {
  vorna_widget_write(this, "</TBODY>");
  vorna_wlistitem* item = first_item();
  if (!readonly && item) {
    size_t span = item->summary_captions().size() + item->action_count();
    vorna_widget_write(this, "<TFOOT><TR><TD CLASS=\"wlist_footer\" COLSPAN=" + std::to_string(span) + ">");
    add_button->render();
    vorna_widget_write(this, "</TD></TR></TFOOT>");
  }
  vorna_widget_write(this, "</TABLE></DIV></DIV>");
  close_dir();
}

// A read-only list only shows: it takes no posted buttons and offers no
// element pages.
bool vorna_wlist::serve() {
  load(nullptr);
  if (readonly) return false;
  for (auto& child : children) {
    if (child.get() == add_button || child.get() == new_item) continue;
    if (child->serve()) return true;
  }
  return add_button && add_button->pressed && add();
}

bool vorna_wlist::add() {
  // Counts afresh instead of using last_index, which a limited load can leave short of the real
  // end. With elements 0 to 2 the redirect leads to the edit page of index 3.
  uint32_t i = 0;
  while (element_exists(i)) ++i;
  redirect("/" + element_name(i), "/edit");
  return true;
}

bool vorna_wlist::handle_post(vorna_nvlist* parameters) {
  load(nullptr);
  if (readonly) return false;
  bool taken = false;
  // The template is included when it is a child, so that what is typed for a new element can be
  // taken.
  for (auto& child : children) taken = child->handle_post(parameters) || taken;
  return taken;
}

vorna_widget* vorna_wlist::find(const std::vector<vorna::console::path_pair>& pairs, size_t index) {
  vorna_widget* found = vorna_widget::find(pairs, index);
  // Of a read-only list only the list itself can be found, so the pages of its elements are not
  // reached by path.
  if (found && found != this && readonly) return nullptr;
  return found;
}

// ---- wlistitemautoform ----

bool vorna_wlistitemautoform::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                                   const char* widget_dpath) {
  if (!vorna_wautoform::init(trans, widget_name, caption_text, widget_dpath)) return false;
  anchor_part = false;
  return true;
}

bool vorna_wlistitemautoform::validate() { return vorna_wlistitemautoform_check_keys(this); }

namespace {

// Whether another existing element's edit page holds a field like `field`
// with the same value.
bool held_elsewhere(vorna_widget* list, vorna_widget* field, const std::string& value) {
  for (auto& child : list->children) {
    if (!child->is_a("wlistitem")) continue;
    auto* item = static_cast<vorna_wlistitem*>(child.get());
    // An element that does not exist yet (the template) holds no value,
    // whatever its page shows.
    if (item->is_new) continue;
    item->load(nullptr);
    vorna_widget* page = item->edit_page;
    if (!page) continue;
    page->load(nullptr);
    for (auto& other : page->children) {
      if (other.get() == field) continue;
      // A new element's page may be built from the "add" description, whose fields are other XML
      // elements than those of an edit page; the name then tells that two fields correspond.
      if (other->element != field->element && other->name != field->name) continue;
      if (other->value_equals(value)) return true;
    }
  }
  return false;
}

}  // namespace

bool vorna_wlistitemautoform_check_keys(vorna_wlistitemautoform* form) {
  form->load(nullptr);
  // Called with its class name, because the virtual validate leads back here. Keys are compared
  // only once the form's own checks have passed.
  if (!form->vorna_wautoform::validate()) return false;
  if (!form->parent || !form->parent->parent || !form->element) return true;
  vorna_widget* list = form;
  while (list && !list->is_a("wlist")) list = list->parent;
  // A form outside a list has no other elements to be compared with and passes.
  if (!list) return true;
  for (auto& field : form->children) {
    // Only fields marked as keys must be unique, and the check ends at the first duplicate: in a
    // list holding "a" and "b", adding "a" again marks the field and fails.
    if (attribute(field->element, "listkey") != "yes") continue;
    std::optional<std::string> value = field->value();
    if (!value || !held_elsewhere(list, field.get(), *value)) continue;
    field->set_error("@duplicated_item");
    return false;
  }
  return true;
}

// ---- wdellistitemform ----

bool vorna_wdellistitemform::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                                  const char* widget_dpath) {
  if (!vorna_wautoform::init(trans, widget_name, caption_text, widget_dpath)) return false;
  anchor_part = false;
  return true;
}

void vorna_wdellistitemform::buttons() {
  std::string id;
  // The id must be plain text, because the whole question is escaped once when it is written; an
  // escaped id would show its entities.
  if (parent && parent->is_a("wlistitem")) id = static_cast<vorna_wlistitem*>(parent)->human_id();
  vorna_widget_write(this, "<DIV CLASS=\"wquestion\">");
  vorna_widget_write_escaped(this, vorna_dico_format("@delete_item_question", nullptr, {id}));
  vorna_widget_write(this, "</DIV>");
  vorna_wform::buttons();
}

bool vorna_wdellistitemform::serve() {
  if (!(ok_button && ok_button->pressed && parent)) return vorna_wautoform::serve();
  parent->remove_conf();
  // Elements behind the deleted one take lower indices, so the list's pending values would no
  // longer fit them.
  if (parent->parent) parent->parent->forget_pending();
  // For an item's delete page make_pages has set the path; a form without one goes up one level.
  redirect(retpath.value_or("/.."), "");
  return true;
}
