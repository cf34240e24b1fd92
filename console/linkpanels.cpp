/*
 * Turns XML descriptions into HTML pages of links. The icon panel reads its description once, on
 * loading, into three parallel vectors that render walks with one index; the text link list keeps
 * nothing and reads its url elements anew at every render. Link targets are escaped before they
 * are written, and captions are written through translation.
 */
#include "console/linkpanels.h"

#include <cstdlib>

#include "console/xmlnode.h"
#include "runtime/ascii.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/version.h"

namespace {

using vorna::console::attribute;

uint32_t decimal_or(vorna_xml_node* element, const char* name, uint32_t fallback) {
  bool has = false;
  std::string text = attribute(element, name, &has);
  // The fallback serves only a missing attribute. Text is read up to its first non-digit, so
  // "150px" gives 150 and "wide" gives 0.
  return has ? uint32_t(std::strtoul(text.c_str(), nullptr, 10)) : fallback;
}

std::string update_check_address() {
  vorna_string* url = vorna_runtime_update_check_url();
  std::string text = url ? std::string(vorna_string_view(url)) : std::string();
  if (url) vorna_object_release(url);
  return text;
}

}  // namespace

// ---- wiconpanel ----

void vorna_wiconpanel::load(const vorna_widget_arguments* arguments) {
  // A second pass would append the icons again.
  if (loaded) return;
  vorna_widget::load(arguments);
  width = decimal_or(element, "width", width);
  row_size = decimal_or(element, "rowsize", row_size);
  for (vorna_xml_node* icon : vorna::console::child_elements(element, "icon")) {
    if (!vorna_widget_eval_system(attribute(icon, "system").c_str())) continue;
    bool has_img = false, has_caption = false, has_href = false;
    std::string img = attribute(icon, "img", &has_img);
    std::string fname = attribute(icon, "fname", &has_caption);
    std::string href = attribute(icon, "href", &has_href);
    // An icon enters all three vectors or none, since render uses the index of a picture for its
    // link and caption too.
    if (!has_img || !has_caption || !has_href) continue;
    pictures.push_back(img);
    captions.push_back(fname);
    links.push_back(href);
  }
}

std::string vorna_wiconpanel::link_target(const std::string& href) const {
  if (!href.empty() && href[0] == '/') return vorna_html_escape(href);
  // With the parent at "/a", "b" gives "/a/b"; without a parent it gives "/b". The result is
  // already escaped, so render writes it as it is.
  return vorna_html_escape((parent ? parent->url_path() : std::string()) + "/" + href);
}

void vorna_wiconpanel::render() {
  load(nullptr);
  vorna_widget_write(this, "<DIV CLASS=\"wicon_panel\">");
  for (size_t i = 0; i < pictures.size(); ++i) {
    std::string target = link_target(links[i]);
    vorna_widget_write(this, "<DL CLASS=\"wicon\"");
    if (parent) vorna_widget_write_dir_attribute(parent);
    // Both links lead to the same target, so the picture's is taken out of the tab order and the
    // keyboard stops once per icon.
    vorna_widget_write(this, "><DT><A HREF=\"" + target + "\" TABINDEX=\"-1\"><IMG SRC=\"" +
                                 vorna_html_escape(pictures[i]) + "\"/></A></DT><DD><A HREF=\"" + target + "\">");
    vorna_widget_write_translated(this, captions[i]);
    vorna_widget_write(this, "</A></DD></DL>");
  }
  vorna_widget_write(this, "</DIV>");
}

// ---- wurllist ----

void vorna_wurllist::render() {
  open_dir();
  vorna_widget_write(this, "<DL CLASS=\"wurllist\">");
  for (vorna_xml_node* url : vorna::console::child_elements(element, "url")) {
    std::string href = attribute(url, "href");
    // The placeholder is matched in any letter case; the address becomes empty if the runtime
    // supplies none.
    if (vorna_ascii_iequals(href, "$checkupdates")) href = update_check_address();
    vorna_widget_write(this, "<DT><A HREF=\"" + vorna_html_escape(href) + "\" TARGET=\"VWSDOC\">");
    vorna_widget_write_translated(this, attribute(url, "caption"));
    vorna_widget_write(this, "</A></DT><DD>");
    vorna_widget_write_translated(this, attribute(url, "description"));
    vorna_widget_write(this, "</DD>");
  }
  vorna_widget_write(this, "</DL>");
  close_dir();
}
