/*
 * Implements the single-value console fields as variations on the text field. On a post,
 * handle_post loads the field and hands the sent text to normalize, which fixes the form in which
 * it is kept; validate then runs the text field's emptiness check before the format check of its
 * own class and reports a failure through set_error. Loading reads the description's attributes
 * before the base load, since they are read only while the field is not yet loaded. stored_value
 * builds the text that list rows show and can differ from what is saved.
 */
#include "console/fields.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "console/console.h"
#include "console/dico.h"
#include "console/xmlnode.h"
#include "runtime/ascii.h"
#include "runtime/idn.h"
#include "runtime/ipaddr.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/token.h"

namespace {

using vorna::console::attribute;

void write_unit(vorna_widget* widget, const std::string& unit) {
  if (unit.empty()) return;
  vorna_widget_write(widget, "<span class=\"wunit\">" + vorna_html_escape(unit) + "</span>");
}

// The field's value as a C text for the runtime's parsers; empty for none.
std::string current(const vorna_wtext* field) { return field->text.value_or(""); }

std::string printed(double number) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", number);
  return buffer;
}

vorna_widget* sibling(vorna_widget* widget, const std::string& name) {
  if (!widget->parent || name.empty()) return nullptr;
  // The path given to find begins with the parent's own name, because the search starts at the
  // parent and not among its children.
  std::vector<vorna::console::path_pair> pairs = {{widget->parent->name, {}}, {name, {}}};
  return widget->parent->find(pairs, 0);
}

std::string sibling_summary(vorna_widget* widget, const char* attribute_name) {
  vorna_widget* other = sibling(widget, attribute(widget->element, attribute_name));
  return other ? other->stored_value().value_or("") : std::string();
}

}  // namespace

namespace vorna::console {

int64_t leading_integer(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Accumulated as a negative number, whose range holds the smallest value.
  int64_t sum = 0;
  constexpr int64_t floor = std::numeric_limits<int64_t>::min();
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    int digit = text[at] - '0';
    // Tests before multiplying whether the next digit would pass the smallest value, since signed
    // overflow is undefined. With 922337203685477580 read so far, a digit 8 just fits and a digit
    // 9 ends the loop at the limit.
    if (sum < (floor + digit) / 10) {
      sum = floor;
      break;
    }
    sum = sum * 10 - digit;
  }
  if (negative) return sum;
  // The smallest value cannot be negated in 64 bits, so 9223372036854775808 without a minus sign
  // becomes 9223372036854775807.
  return sum == floor ? std::numeric_limits<int64_t>::max() : -sum;
}

// The conversion writes into a temporary string that the ref releases on return, so the result is
// copied out first. A blank (32) or a byte above 126 in the converted name makes the whole name
// fail.
std::optional<std::string> host_name_ascii(const std::string& name) {
  vorna::ref<vorna_string> ascii = vorna::ref<vorna_string>::adopt(vorna_string_new(""));
  if (!ascii || !vorna_idn_host_to_ascii(ascii.get(), name.c_str())) return std::nullopt;
  std::string text(vorna_string_view(ascii.get()));
  for (unsigned char c : text)
    if (c < 33 || c > 126) return std::nullopt;
  return text;
}

}  // namespace vorna::console

// ---- wphantom ----

std::optional<std::string> vorna_wphantom::stored_value() {
  load(nullptr);
  // Joins the two siblings' own summaries around the translated separator: with example.org, a
  // colon and 80 the row shows example.org:80. A missing sibling adds nothing.
  return sibling_summary(this, "dpath") + vorna_dico_translate(attribute(element, "sep"), nullptr) +
         sibling_summary(this, "dpath2");
}

// ---- wemailaddr ----

void vorna_wemailaddr::render() { vorna_wtext_render_input(this, "EMAIL", nullptr); }

bool vorna_wemailaddr::validate() {
  if (!vorna_wtext::validate()) return false;
  std::string address = current(this);
  if (address.empty()) return true;
  // The first @ must have text on both sides: a@b passes, while @b and a@ are refused.
  size_t at = address.find('@');
  if (at != std::string::npos && at != 0 && at + 1 != address.size()) return true;
  set_error("@invalid_email_addr");
  return false;
}

// ---- wheadername, wheadervalue ----

bool vorna_wheadername::validate() {
  if (!vorna_wtext::validate()) return false;
  if (vorna_httptoken_is_valid_name(current(this).c_str())) return true;
  set_error("@invalid_name");
  return false;
}

bool vorna_wheadervalue::validate() {
  if (!vorna_wtext::validate()) return false;
  if (vorna_httptoken_is_valid_value(current(this).c_str())) return true;
  set_error("@invalid_value");
  return false;
}

// ---- wbool ----

void vorna_wbool::render() {
  std::string path = vorna_html_escape(url_path());
  open_dir();
  vorna_widget_write(this, "<INPUT TYPE=\"HIDDEN\" NAME=\"" + path + ".submitted\" VALUE=\"yes\">");
  vorna_widget_write(this, "<INPUT CLASS=\"wcheckbox\" TYPE=\"CHECKBOX\" NAME=\"" + path + "\"");
  vorna_widget_write_id(this, nullptr, nullptr);
  vorna_widget_write_attributes(this);
  if (vorna_ascii_iequals(current(this), "yes")) vorna_widget_write(this, " CHECKED");
  vorna_widget_write(this, " />&nbsp;");
  vorna_widget_write_label(this, nullptr);
  close_dir();
}

// Browsers send "on" for a ticked box drawn without a VALUE, as render does, while the
// configuration holds "yes"; both become "yes", and everything else, a missing value included,
// becomes "no".
void vorna_wbool::normalize(const std::optional<std::string>& value) {
  bool on = value && (vorna_ascii_iequals(*value, "yes") || vorna_ascii_iequals(*value, "on"));
  vorna_wtext::normalize(std::string(on ? "yes" : "no"));
}

bool vorna_wbool::handle_post(vorna_nvlist* parameters) {
  load(nullptr);
  // An unchecked box sends nothing: the companion field tells it from a
  // form that does not hold the box at all.
  std::string path = url_path();
  if (readonly || !vorna_widget_parameter(parameters, path + ".submitted")) return posted;
  normalize(vorna_widget_parameter(parameters, path));
  posted = true;
  return posted;
}

std::optional<std::string> vorna_wbool::stored_value() {
  load(nullptr);
  return vorna_dico_translate(vorna_ascii_iequals(current(this), "yes") ? "@yes" : "@no", nullptr);
}

// ---- wnumber ----

void vorna_wnumber::load(const vorna_widget_arguments* arguments) {
  if (!loaded && element) {
    bool has = false;
    std::string bound = attribute(element, "min", &has);
    // A bound that is absent from the description leaves the preset, which is how wport keeps 1 to
    // 65535.
    if (has) lower = vorna_string_parse_ulong(bound.c_str(), nullptr, 10, nullptr);
    bound = attribute(element, "max", &has);
    if (has) upper = vorna_string_parse_ulong(bound.c_str(), nullptr, 10, nullptr);
    std::string unit_text = attribute(element, "unit", &has);
    if (has) unit = vorna_dico_translate(unit_text, nullptr);
  }
  vorna_wtext::load(arguments);
}

void vorna_wnumber::render() {
  load(nullptr);
  // The box is as wide as the longer bound: 0 and 1073741824 give 10 characters, 1 and 65535 give
  // 5. This replaces a size set by the description.
  textsize = uint32_t(std::max(std::to_string(lower).size(), std::to_string(upper).size()));
  vorna_wtext_render_input(this, "NUMBER", " STEP=\"1\"");
  write_unit(this, unit);
}

bool vorna_wnumber::validate() {
  if (!vorna_wtext::validate()) return false;
  std::string number = current(this);
  // An empty text that is not allowed falls through and is refused below as an invalid number,
  // even in a field that was not posted.
  if (number.empty() && may_be_empty) return true;
  // The runtime's parser saturates at the largest 64-bit value and says so:
  // a number beyond 64 bits is out of any range.
  const char* end = nullptr;
  uint32_t overflow = 0;
  uint64_t read = vorna_string_parse_ulong(number.c_str(), &end, 10, &overflow);
  bool valid = true;
  // The parser must stop at the end of the text, so 80x is refused although it starts with a
  // number.
  if (end == number.c_str() || *end) {
    set_error("@invalid_number");
    valid = false;
  }
  if (overflow || read < lower || read > upper) {
    set_error("@number_out_of_range");
    valid = false;
  }
  return valid;
}

bool vorna_wnumber::value_equals(const std::string& other) {
  std::optional<std::string> own = value();
  // Compared as numbers, so 080 equals 80. A field without a value equals nothing.
  return own && vorna::console::leading_integer(*own) == vorna::console::leading_integer(other);
}

std::optional<std::string> vorna_wnumber::stored_value() {
  std::optional<std::string> shown = vorna_wtext::stored_value();
  if (shown && !shown->empty() && !unit.empty()) *shown += " " + unit;
  return shown;
}

// ---- wdouble ----

void vorna_wdouble::load(const vorna_widget_arguments* arguments) {
  // These bounds are kept apart from lower and upper, which the base load fills from the same
  // attributes as whole numbers.
  if (!loaded && element) {
    bool has = false;
    std::string bound = attribute(element, "min", &has);
    if (has) lower_double = std::strtod(bound.c_str(), nullptr);
    bound = attribute(element, "max", &has);
    if (has) upper_double = std::strtod(bound.c_str(), nullptr);
  }
  vorna_wnumber::load(arguments);
}

void vorna_wdouble::render() {
  load(nullptr);
  std::string low = printed(lower_double), high = printed(upper_double);
  textsize = uint32_t(std::max({low.size(), high.size(), size_t(8)}));
  // Without STEP="any" a browser refuses every fraction in a number input,
  // and fractions are what this field is for.
  std::string extra = " MIN=\"" + low + "\" MAX=\"" + high + "\" STEP=\"any\"";
  vorna_wtext_render_input(this, "NUMBER", extra.c_str());
  write_unit(this, unit);
}

bool vorna_wdouble::validate() {
  // Goes to the text field's check directly: the number field's own validate would refuse the
  // point in 1.5.
  if (!vorna_wtext::validate()) return false;
  std::string text_value = current(this);
  if (text_value.empty() && may_be_empty) return true;
  const char* start = text_value.c_str();
  char* end = nullptr;
  double number = std::strtod(start, &end);
  bool valid = true;
  if (end == start || *end) {
    set_error("@invalid_number");
    valid = false;
  }
  // "nan" converts, and compares neither below nor above a bound.
  if (std::isnan(number) || number < lower_double || number > upper_double) {
    set_error("@number_out_of_range");
    valid = false;
  }
  return valid;
}

bool vorna_wdouble::value_equals(const std::string& other) {
  std::optional<std::string> own = value();
  return own && std::strtod(own->c_str(), nullptr) == std::strtod(other.c_str(), nullptr);
}

// ---- wport ----

bool vorna_wport::handle_post(vorna_nvlist* parameters) {
  load(nullptr);
  bool any = false;
  // The child is asked before "any" is tested, so every child sees the parameters even after one
  // has taken something.
  for (auto& child : children) any = child->handle_post(parameters) || any;
  return vorna_wtext::handle_post(parameters) || any;
}

namespace {

// The configuration path of the host whose port the field holds, when it
// holds one: a free entry stores through its chooser.
std::optional<std::string> host_of_port_field(vorna_widget* field) {
  vorna_widget* holder = field->name == "$other" && field->parent ? field->parent : field;
  std::string path = holder->conf_path();
  constexpr std::string_view hosts = "root/server/host@";
  size_t slash = path.rfind('/');
  // A last slash inside the prefix means that no key follows an index. It must be refused here, or
  // the length computed below would wrap around.
  if (path.compare(0, hosts.size(), hosts) != 0 || slash == std::string::npos || slash < hosts.size()) return {};
  // For root/server/host@3/port the index is 3, the key is port and the result root/server/host@3.
  // A deeper path such as root/server/host@3/x/port leaves 3/x as the index and is refused by the
  // digit test.
  std::string_view index = std::string_view(path).substr(hosts.size(), slash - hosts.size());
  std::string_view key = std::string_view(path).substr(slash + 1);
  if (index.empty() || index.find_first_not_of("0123456789") != std::string_view::npos) return {};
  if (key != "port" && key != "secureport") return {};
  return path.substr(0, slash);
}

// The override wins over the configuration, and 9999 stands in when neither gives a port. A
// configured text without digits reads as 0, which takes_console_socket treats as no console.
uint32_t console_port() {
  if (vorna_console_port_override) return vorna_console_port_override;
  bool present = false;
  std::string text = vorna_widget_conf_text("root/console/port", &present);
  return present ? uint32_t(vorna::console::leading_integer(text)) : 9999;
}

}  // namespace

namespace vorna::console {

bool takes_console_socket(uint32_t port, std::string_view bind, uint32_t console_port, std::string_view console_bind) {
  if (console_port == 0 || port != console_port) return false;
  auto every_interface = [](std::string_view address) {
    return address.empty() || address == "*" || address == "0.0.0.0" || address == "::0" || address == "::";
  };
  return every_interface(bind) || every_interface(console_bind) || bind == console_bind;
}

}  // namespace vorna::console

// A host that listened where the console listens would take the console's
// place at the next restart, and with it the way to undo the change.
bool vorna_wport::validate() {
  if (!vorna_wnumber::validate()) return false;
  std::optional<std::string> host = host_of_port_field(this);
  if (!host) return true;
  bool present = false;
  std::string bind = vorna_widget_conf_text(*host + "/bindip", &present);
  std::string console_bind = vorna_widget_conf_text("root/console/bindip", &present);
  // An unset console address counts as every interface.
  if (!present) console_bind = "*";
  uint32_t port = uint32_t(vorna::console::leading_integer(current(this)));
  if (!vorna::console::takes_console_socket(port, bind, console_port(), console_bind)) return true;
  set_error("@port_used_by_the_console");
  return false;
}

// ---- wiprange, wip ----

bool vorna_wiprange::validate() {
  if (!vorna_wtext::validate()) return false;
  vorna::ref<vorna_iprange> range = vorna::ref<vorna_iprange>::adopt(vorna_iprange_new(current(this).c_str()));
  if (range) return true;
  set_error("@invalid_ip_address_or_range");
  return false;
}

bool vorna_wip::validate() {
  if (!vorna_wtext::validate()) return false;
  vorna::ref<vorna_ipaddr> address = vorna::ref<vorna_ipaddr>::adopt(vorna_ipaddr_new());
  if (address && vorna_ipaddr_parse(address.get(), current(this).c_str())) return true;
  set_error("@invalid_ip_address");
  return false;
}

// ---- whostname ----

bool vorna_whostname::validate() {
  if (!vorna_wtext::validate()) return false;
  std::string name = current(this);
  // Emptiness is the text field's check ("notempty").
  if (name.empty() || vorna::console::host_name_ascii(name)) return true;
  set_error("@invalid_host_name");
  return false;
}

std::optional<std::string> vorna_whostname::stored_value() {
  std::optional<std::string> name = vorna_wtext::stored_value();
  if (!name) return name;
  std::optional<std::string> ascii = vorna::console::host_name_ascii(*name);
  // The ASCII form is added only when conversion changes the name: bücher.example is listed with
  // [xn--bcher-kva.example], while example.org stays as it is.
  if (ascii && *ascii != *name) *name += " [" + *ascii + "]";
  return name;
}
