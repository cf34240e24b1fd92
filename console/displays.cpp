/*
 * Draws two display-only console rows: translated markup from the UI description, which can be
 * held back until an error is reported, and a fixed product line.
 */
#include "console/displays.h"

#include "console/dico.h"
#include "console/xmlnode.h"
#include "runtime/version.h"

// ---- whtml ----

void vorna_whtml::load(const vorna_widget_arguments* arguments) {
  vorna_widget::load(arguments);
  only_on_error = vorna::console::attribute(element, "displayonerror") == "yes";
}

void vorna_whtml::render() {
  if (!element) return;
  // A widget without a parent has no form to ask for errors, so its markup is shown.
  if (only_on_error && parent && !parent->error()) return;
  uint32_t from_rtl = 0;
  std::string markup = vorna_dico_translate(vorna::console::element_text(element), &from_rtl);
  rtl = from_rtl != 0;
  open_dir();
  vorna_widget_write(this, "<DIV CLASS=\"whtml\">" + vorna_html_escape(caption) + markup + "</DIV>");
  close_dir();
}

// ---- wversion ----

void vorna_wversion::render() {
  open_dir();
  vorna_widget_write(this, "<DIV CLASS=\"wversion\">Vorna Web Server (v " VORNA_VERSION_TEXT
                           ")<BR/>Edition " VORNA_EDITION_TAG " for macOS</DIV>");
  close_dir();
}
