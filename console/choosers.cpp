/*
 * Fills drop-down lists with options, draws them as SELECT elements and keeps the selection to a
 * key on offer. Most load overrides first collect the options (UI description, account databases,
 * interfaces, hosts) and then let the text field beneath set the value. That order matters,
 * because normalize swaps an unknown key for one from the list. The choosers with a free entry
 * keep the value in a child field, while the list only shows the matching option. A posted form
 * goes through handle_post, which picks list or child and normalizes the result into both.
 */
#include "console/choosers.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <mutex>

#include "console/console.h"
#include "console/dico.h"
#include "console/fields.h"
#include "console/widget_host.h"
#include "console/xmlnode.h"
#include "http/status.h"
#include "runtime/array.h"
#include "runtime/netif.h"
#include "runtime/string.h"
#include "runtime/token.h"

namespace {

using vorna::console::attribute;

// ---- the account databases ----

// The enumeration position of each database is one for the whole process:
// the walks take turns, and the reentrant calls keep each entry in our own
// buffer while we read it.
std::mutex account_walks;
// The ceiling on the entry buffer: it starts at 4096 bytes and doubles at most eight times, ending
// at exactly 1048576. An entry that needs more ends the walk.
constexpr size_t largest_entry = 1 << 20;

// Visits the entries of one account database in turn. The mutex stays locked during each visit, so
// a visitor must not start another walk. The strings of an entry point into the buffer, which the
// next step overwrites, so a visitor has to copy what it keeps.
template <typename Entry, typename Visit>
void walk_database(void (*open)(), void (*close)(), int (*next)(Entry*, char*, size_t, Entry**), Visit visit) {
  std::lock_guard<std::mutex> turn(account_walks);
  std::vector<char> buffer(4096);
  open();
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    int failure = next(&entry, buffer.data(), buffer.size(), &found);
    if (failure == ERANGE && buffer.size() < largest_entry) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // The end of the database and a failure both stop here. The caller keeps what was visited
    // until then and is not told which of the two it was.
    if (failure || !found) break;
    visit(*found);
  }
  close();
}

// The full name is the first comma-separated part of the comment field.
std::string full_name(const char* comment) {
  // "Web Admin,Room 4" gives "Web Admin". Without a comma find returns npos and substr keeps the
  // whole text; a null comment gives an empty name.
  std::string text = comment ? comment : "";
  return text.substr(0, text.find(','));
}

// ---- wtextselect's free entry ----

const char* other_shown_script = "(this.options[this.selectedIndex].value == '')";

void attach_free_entry_scripts(vorna_wtextselect* chooser) {
  std::string other_id = vorna_widget_element_id(chooser->other);
  vorna_widget_add_attributes(chooser, std::string("onchange=\"showItem('") + other_id + "', " +
                                           other_shown_script + "); z = zelement('" + other_id +
                                           "'); if (z && " + other_shown_script + ") { z.focus(); z.select(); }\"");
  // The change handler does not run when the page opens, so the same test is made once on load for
  // the option already selected.
  chooser->onload = "z = zelement('" + vorna_widget_element_id(chooser) + "'); if (z) { showItem('" + other_id +
                    "', (z.options[z.selectedIndex].value == '')); }";
}

// Creates the child "$other" with the class that the description's "other" element names, or
// "wtext" when it names none. The chooser's child list takes ownership and the returned pointer
// only borrows. A class that is not a text field gives null, and the chooser then works without a
// free entry.
vorna_wtext* make_free_entry(vorna_wtextselect* chooser) {
  vorna_xml_node* description = vorna::console::first_child_element(chooser->element, "other");
  bool has = false;
  std::string class_name = attribute(description, "class", &has);
  if (!has) class_name = "wtext";
  vorna_widget_ptr made = chooser->create_child(class_name.c_str(), "$other", nullptr, "$other", nullptr, description);
  auto* field = dynamic_cast<vorna_wtext*>(made.get());
  if (!field) return nullptr;
  chooser->add_child(std::move(made));
  return field;
}

// ---- country codes ----

constexpr std::string_view country_codes =
    "ADAEAFAGAIALAMANAOAQARASATAUAWAXAZBABBBDBEBFBGBHBIBJBMBNBOBRBSBTBVBWBYBZCACCCDCFCGCHCICKCLCMCNCOCRCUCVCXCYCZ"
    "DEDJDKDMDODZECEEEGEHERESETFIFJFKFMFOFRGAGBGDGEGFGGGHGIGLGMGNGPGQGRGSGTGWGYHKHMHNHRHTHUIDIEILINIOIQIRISITJMJO"
    "JPKEKGKHKIKMKNKPKRKWKYKZLALBLCLILKLRLSLTLULVLYMAMCMDMGMHMKMLMMMNMOMPMQMRMSMTMUMVMWMXMYMZNANCNENFNGNINLNONPNR"
    "NUNZOMPAPEPFPGPHPKPLPMPNPRPSPTPWPYQARERORSRURWSASBSCSDSESGSHSISJSKSLSMSNSOSRSTSVSYSZTCTDTFTGTHTJTKTLTMTNTOTR"
    "TTTVTWTZUAUGUMUSUYUZVAVCVEVGVIVNVUWFWSYEYTZAZMZW";

}  // namespace

namespace vorna::console {

std::vector<std::pair<std::string, std::string>> system_users() {
  std::vector<std::pair<std::string, std::string>> users;
  walk_database<passwd>(setpwent, endpwent, getpwent_r, [&](const passwd& account) {
    if (!account.pw_name || !*account.pw_name || account.pw_uid == 0) return;
    std::string login = account.pw_name, name = full_name(account.pw_gecos);
    // Login "www" with the full name "Web Server" is shown as "Web Server (www)", and as plain
    // "www" when there is no full name. The key is the login in both cases.
    users.emplace_back(login, name.empty() ? login : name + " (" + login + ")");
  });
  return users;
}

std::vector<std::pair<std::string, std::string>> system_groups() {
  std::vector<std::pair<std::string, std::string>> groups;
  walk_database<group>(setgrent, endgrent, getgrent_r, [&](const group& entry) {
    if (!entry.gr_name || !*entry.gr_name) return;
    std::string members;
    for (char** member = entry.gr_mem; member && *member; ++member)
      members += (members.empty() ? "" : ", ") + std::string(*member);
    std::string name = entry.gr_name;
    groups.emplace_back(name, members.empty() ? name : name + " (" + members + ")");
  });
  return groups;
}

}  // namespace vorna::console

// ---- wdropdown ----

void vorna_wdropdown::add_option(const std::string& key, const std::optional<std::string>& caption) {
  options.emplace_back(key, caption.value_or(key));
}

void vorna_wdropdown::insert_option(const std::string& key, const std::optional<std::string>& caption) {
  options.emplace(options.begin(), key, caption.value_or(key));
}

const std::string* vorna_wdropdown::option_caption(const std::string& key) const {
  for (const auto& option : options)
    if (option.first == key) return &option.second;
  return nullptr;
}

std::string vorna_wdropdown_option_caption(vorna_widget* widget, const std::string& key) {
  auto* chooser = dynamic_cast<vorna_wdropdown*>(widget);
  const std::string* caption = chooser ? chooser->option_caption(key) : nullptr;
  return caption ? *caption : std::string();
}

void vorna_wdropdown_add_described_options(vorna_wdropdown* chooser) {
  vorna_xml_node* list = vorna::console::first_child_element(chooser->element, "options");
  for (vorna_xml_node* option : vorna::console::child_elements(list, "option")) {
    bool has_key = false, has_value = false;
    std::string key = attribute(option, "key", &has_key);
    std::string label = attribute(option, "value", &has_value);
    if ((!has_key && !has_value) || !vorna_widget_eval_system(attribute(option, "system").c_str())) continue;
    // Key and value stand in for each other when one is missing. A value used as the key stays
    // untranslated, so what is stored does not change with the console's language.
    chooser->add_option(has_key ? key : label, vorna_dico_translate(has_value ? label : key, nullptr));
  }
}

void vorna_wdropdown::load(const vorna_widget_arguments* arguments) {
  if (!loaded && element) vorna_wdropdown_add_described_options(this);
  vorna_wtext::load(arguments);
}

// An unknown or missing value becomes the first option's key: with the options "0" and "1", the
// value "7" turns into "0". Without options it becomes empty.
void vorna_wdropdown::normalize(const std::optional<std::string>& value) {
  std::string key = value.value_or("");
  if (!option_caption(key)) key = options.empty() ? std::string() : options.front().first;
  vorna_wtext::normalize(key);
}

void vorna_wdropdown_render_select(vorna_wdropdown* chooser) {
  vorna_widget* w = chooser;
  chooser->open_dir();
  vorna_widget_write(w, "<SELECT CLASS=\"wdropdown\" NAME=\"" + vorna_html_escape(chooser->url_path()) + "\" ");
  vorna_widget_write_id(w, nullptr, nullptr);
  vorna_widget_write_attributes(w);
  vorna_widget_write(w, ">");
  std::string selected = chooser->text.value_or("");
  for (const auto& [key, caption] : chooser->options)
    vorna_widget_write(w, "<OPTION VALUE=\"" + vorna_html_escape(key) + "\"" + (key == selected ? " SELECTED" : "") +
                              ">" + vorna_html_escape(caption) + " </OPTION>");
  vorna_widget_write(w, "</SELECT>");
  chooser->close_dir();
}

void vorna_wdropdown::render() { vorna_wdropdown_render_select(this); }

std::optional<std::string> vorna_wdropdown::stored_value() {
  load(nullptr);
  if (const std::string* caption = option_caption(text.value_or(""))) return *caption;
  return options.empty() ? std::string() : options.front().second;
}

// ---- wtextselect ----

void vorna_wtextselect::load(const vorna_widget_arguments* arguments) {
  // The free entry has to exist before a value is set, since normalize passes the value on to it.
  // Later loads reuse the child.
  if (!other && (other = make_free_entry(this)) != nullptr && !loaded) attach_free_entry_scripts(this);
  if (other) other->load(nullptr);
  vorna_wdropdown::load(arguments);
}

void vorna_wtextselect::normalize(const std::optional<std::string>& value) {
  std::string key = value.value_or("");
  if (!option_caption(key)) key = options.empty() ? std::string() : options.back().first;
  // The free-entry field takes the value first, so that the pending value
  // kept for the chooser is the whole new value.
  if (other) other->normalize(value);
  vorna_wtext::normalize(key);
}

std::optional<std::string> vorna_wtextselect::value() {
  if (!other) return std::nullopt;
  return other->value();
}

std::optional<std::string> vorna_wtextselect::stored_value() {
  load(nullptr);
  std::optional<std::string> shown = value();
  if (shown && !shown->empty())
    if (const std::string* caption = option_caption(*shown)) return *caption;
  return shown;
}

void vorna_wtextselect::render() {
  vorna_wdropdown_render_select(this);
  if (other) other->render();
}

bool vorna_wtextselect::handle_post(vorna_nvlist* parameters) {
  load(nullptr);
  std::optional<std::string> choice = readonly ? std::nullopt : vorna_widget_parameter(parameters, url_path());
  posted = false;
  for (auto& child : children) child->handle_post(parameters);
  // An empty choice means the option that reveals the free entry, or no list in the form at all;
  // then the child's own value counts. A list posting "" with a field posting "8080" gives "8080",
  // which normalize then hands to both.
  if ((!choice || choice->empty()) && other && !readonly && other->handle_post(parameters)) choice = other->value();
  if (choice) {
    normalize(choice);
    posted = true;
  }
  return posted;
}

bool vorna_wtextselect::validate() {
  load(nullptr);
  // The free entry holds the value even when it was picked from the list, so its check covers both
  // cases and its message becomes the chooser's.
  if (!other || other->validate()) return true;
  error_text = other->error_text;
  return false;
}

bool vorna_wtextselect::serve() {
  for (auto& child : children)
    if (child->serve()) return true;
  return false;
}

// ---- wbindip ----

void vorna_wbindip::load(const vorna_widget_arguments* arguments) {
  if (!loaded) {
    add_option("*", "* (" + vorna_dico_translate("@all_network_interfaces", nullptr) + ")");
    add_option("0.0.0.0", "0.0.0.0 (" + vorna_dico_translate("@IPv4_network_interfaces", nullptr) + ")");
    add_option("::0", "::0 (" + vorna_dico_translate("@IPv6_network_interfaces", nullptr) + ")");
    vorna_array* list = vorna_array_new(vorna_array_release_object, nullptr);
    if (list && vorna_netif_list(list)) {
      for (uint32_t i = 0; i < vorna_array_count(list); ++i) {
        auto* entry = static_cast<vorna_netif*>(vorna_array_get(list, i));
        char address[VORNA_IPADDR_TEXT_SIZE];
        if (!vorna_ipaddr_value_to_text(&entry->address, address)) continue;
        std::string interface_name(vorna_string_view(entry->name));
        add_option(address, interface_name.empty() ? std::string(address)
                                                   : std::string(address) + " (" + interface_name + ")");
      }
    }
    if (list) vorna_object_release(list);
  }
  vorna_wtextselect::load(arguments);
}

// ---- wstatuscode ----

void vorna_wstatuscode::load(const vorna_widget_arguments* arguments) {
  bool first = !loaded;
  // The base load comes first because it creates the free entry, from which the range is read.
  vorna_wtextselect::load(arguments);
  if (!first) return;
  uint64_t lower = 300, upper = 999;
  if (other && other->is_a("wnumber")) {
    lower = static_cast<vorna_wnumber*>(other)->lower;
    upper = static_cast<vorna_wnumber*>(other)->upper;
  }
  upper = std::min<uint64_t>(upper, 599);
  // Runs from upper down to lower, both included: with 300 to 599 the first code is 599 and the
  // last 300. Each is inserted in front, so the list ascends and stands before the described
  // options. A lower bound above upper gives no codes.
  for (uint64_t code = upper + 1; code-- > lower;)
    if (const char* reason = vorna_status_reason(uint32_t(code)))
      insert_option(std::to_string(code), std::to_string(code) + " - " + reason);
  // The base load set the value while the codes were not yet options, so a stored 404 counted as
  // unknown. The free entry kept it, and normalizing again selects its option.
  normalize(value());
}

// ---- whosts ----

namespace {

bool host_exists(uint32_t index) {
  std::string path = "root/server/host@" + std::to_string(index);
  return vorna_conf_exists(&vorna_console_conf, path.c_str()) == 1;
}

}  // namespace

void vorna_whosts::load(const vorna_widget_arguments* arguments) {
  // The hosts join the options before the value is set, or a chosen host
  // would be taken for an unknown key.
  if (!loaded) {
    if (element) vorna_wdropdown_add_described_options(this);
    add_option("0", vorna_dico_translate("@default_configuration", nullptr));
    // A host without an address of its own is left out; the hosts after it
    // keep their keys.
    for (uint32_t index = 0; host_exists(index); ++index)
      if (std::optional<std::string> address = vorna_widget_host_url(index, 0))
        add_option(std::to_string(index + 1), *address);
  }
  // Calls the text field's load directly: the drop-down list's own would append the described
  // options a second time.
  vorna_wtext::load(arguments);
}

void vorna_whosts::save() {
  if (!parent) return;
  // Key "3" copies from "root/server/host@2"; key "0" stands for the defaults and copies nothing.
  uint64_t chosen = vorna_string_parse_ulong(text.value_or("").c_str(), nullptr, 10, nullptr);
  if (chosen == 0) return;
  std::string target = parent->conf_path();
  std::string source = "root/server/host@" + std::to_string(chosen - 1);
  // The old content goes first, so that the copy does not mix with it. The id and names copied
  // along belong to the source host and are taken out again afterwards.
  vorna_conf_remove(&vorna_console_conf, target.c_str(), 1);
  vorna_conf_copy_children(&vorna_console_conf, target.c_str(), source.c_str(), 1);
  vorna_conf_remove(&vorna_console_conf, (target + "/id").c_str(), 1);
  vorna_conf_remove(&vorna_console_conf, (target + "/names").c_str(), 1);
  // The copy stands for the defaults the form would write for a new host.
  if (auto* form = dynamic_cast<vorna_wautoform*>(parent)) form->new_element = false;
}

// ---- wsysusers, wsysgroups ----

void vorna_wsysusers::load(const vorna_widget_arguments* arguments) {
  if (!loaded)
    for (auto& [login, caption] : vorna::console::system_users()) add_option(login, caption);
  vorna_wdropdown::load(arguments);
}

void vorna_wsysgroups::load(const vorna_widget_arguments* arguments) {
  // The groups join the options before the value is set, or a stored group
  // would be taken for an unknown key.
  if (!loaded) {
    if (element) vorna_wdropdown_add_described_options(this);
    for (auto& [name, caption] : vorna::console::system_groups()) add_option(name, caption);
  }
  vorna_wtext::load(arguments);
}

// ---- wcountrycode ----

void vorna_wcountrycode::load(const vorna_widget_arguments* arguments) {
  if (!loaded)
    for (size_t at = 0; at + 1 < country_codes.size(); at += 2) {
      // Reads the table in steps of two, "ADAE" giving "AD" and "AE", so a code of another length
      // would shift those after it.
      std::string code(country_codes.substr(at, 2));
      add_option(code, code);
    }
  vorna_wdropdown::load(arguments);
}
