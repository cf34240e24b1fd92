/*
 * Turns a class name from the UI description into a widget object. A constant table pairs each
 * name with a function that builds that class, and one private lookup scans it for both public
 * functions: creation calls the function in the row it finds, while the existence test only asks
 * whether there is a row. The two therefore agree on which names are known. The table never
 * changes at run time, so there is no registration step and no order of calls to keep.
 */
#include <cstring>

#include "console/acmeview.h"
#include "console/certpages.h"
#include "console/certs.h"
#include "console/choosers.h"
#include "console/displays.h"
#include "console/fields.h"
#include "console/forms.h"
#include "console/hosts.h"
#include "console/linkpanels.h"
#include "console/listkinds.h"
#include "console/lists.h"
#include "console/live.h"
#include "console/logformats.h"
#include "console/panes.h"
#include "console/paths.h"
#include "console/patterns.h"
#include "console/stats.h"
#include "console/stringlists.h"
#include "console/users.h"
#include "console/widget.h"

namespace {

// One row of the class table. Both members are compile-time constants, which lets the table be
// constexpr and ready before any initialiser runs.
struct vorna_widget_class {
  // Compared whole and with case, so "wText" does not find "wtext". It points at a literal and is
  // not freed.
  const char* name;
  // A plain function pointer, so a row holds no state; each call hands a new object to the caller,
  // who owns it.
  vorna_widget_ptr (*make)();
};

// Gives every class in the table the one signature a row needs. T must be complete here, derive
// from vorna_widget and have a default constructor, which is why the class headers are included
// above.
template <typename T>
vorna_widget_ptr make() {
  // Destroying the object through the base pointer is correct because vorna_widget has a virtual
  // destructor. The "wobject" row builds the base class itself, so a pure virtual method added to
  // it would stop this from compiling.
  return std::make_unique<T>();
}

// Every class the UI description may name, by its name.
constexpr vorna_widget_class classes[] = {
    {"wobject", make<vorna_widget>},       {"wbutton", make<vorna_wbutton>},
    {"wform", make<vorna_wform>},          {"wtext", make<vorna_wtext>},
    {"wautoform", make<vorna_wautoform>},  {"wstatic", make<vorna_wstatic>},
    {"wlangform", make<vorna_wlangform>},  {"wpassword", make<vorna_wpassword>},
    {"wsingleedit", make<vorna_wsingleedit>},
    // fields and choosers
    {"wemailaddr", make<vorna_wemailaddr>},   {"wheadername", make<vorna_wheadername>},
    {"wheadervalue", make<vorna_wheadervalue>}, {"wnumber", make<vorna_wnumber>},
    {"wdouble", make<vorna_wdouble>},         {"wbool", make<vorna_wbool>},
    {"wphantom", make<vorna_wphantom>},       {"whidden", make<vorna_whidden>},
    {"wdropdown", make<vorna_wdropdown>},     {"wtextselect", make<vorna_wtextselect>},
    {"wiprange", make<vorna_wiprange>},       {"wstatuscode", make<vorna_wstatuscode>},
    {"wport", make<vorna_wport>},             {"wip", make<vorna_wip>},
    {"wbindip", make<vorna_wbindip>},         {"whostname", make<vorna_whostname>},
    {"wsysusers", make<vorna_wsysusers>},     {"wsysgroups", make<vorna_wsysgroups>},
    {"wcountrycode", make<vorna_wcountrycode>}, {"whtml", make<vorna_whtml>},
    {"wversion", make<vorna_wversion>},       {"wpane", make<vorna_wpane>},
    {"wmultipane", make<vorna_wmultipane>},   {"wboolpane", make<vorna_wboolpane>},
    {"wtripane", make<vorna_wtripane>},       {"whosts", make<vorna_whosts>},
    // lists of configuration elements
    {"wlistitem", make<vorna_wlistitem>},
    {"wlist", make<vorna_wlist>},
    {"wlistitemautoform", make<vorna_wlistitemautoform>},
    {"wdellistitemform", make<vorna_wdellistitemform>},
    {"wstringlistitem", make<vorna_wstringlistitem>},
    {"wstringlist", make<vorna_wstringlist>},
    {"wiconpanel", make<vorna_wiconpanel>},
    {"wurllist", make<vorna_wurllist>},
    {"wscriptpathslist", make<vorna_wscriptpathslist>},
    {"wlocalhostinlist", make<vorna_wlocalhostinlist>},
    {"winternalmimetypeslist", make<vorna_winternalmimetypeslist>},
    {"wtristatelist", make<vorna_wtristatelist>},
    {"wcustomlogformats", make<vorna_wcustomlogformats>},
    // Path fields and browsers, pattern fields, hosts, users and groups.
    {"wpattern", make<vorna_wpattern>},    {"wregex", make<vorna_wregex>},
    {"wextension", make<vorna_wextension>},
    {"wpathset", make<vorna_wpathset>},    {"wpathform", make<vorna_wpathform>},
    {"wrpathform", make<vorna_wrpathform>}, {"wrpath", make<vorna_wrpath>},
    {"wvpathform", make<vorna_wvpathform>}, {"wvpath", make<vorna_wvpath>},
    {"wusergroup", make<vorna_wusergroup>},
    {"wuserlistitemautoform", make<vorna_wuserlistitemautoform>},
    {"wgrouplistitemautoform", make<vorna_wgrouplistitemautoform>},
    {"wuserdellistitemform", make<vorna_wuserdellistitemform>},
    {"wgroupdellistitemform", make<vorna_wgroupdellistitemform>},
    {"whostslist", make<vorna_whostslist>}, {"whostitem", make<vorna_whostitem>},
    {"wdelhostitemform", make<vorna_wdelhostitemform>},
    // Live state and statistics.
    {"werrordump", make<vorna_werrordump>},      {"wliveview", make<vorna_wliveview>},
    {"wstat", make<vorna_wstat>},                {"wstatsform", make<vorna_wstatsform>},
    {"wresetstatsform", make<vorna_wresetstatsform>},
    // The ACME client.
    {"wacmeview", make<vorna_wacmeview>},        {"wacmeaccount", make<vorna_wacmeaccount>},
    // Keys and certificates.
    {"wsslcsr", make<vorna_wsslcsr>},            {"wsslcertinfo", make<vorna_wsslcertinfo>},
    {"wsslcertdump", make<vorna_wsslcertdump>},  {"wsslpkeydump", make<vorna_wsslpkeydump>},
    {"wsslpkeys", make<vorna_wsslpkeys>},        {"wsslcert", make<vorna_wsslcert>},
    {"wsslpkeyitem", make<vorna_wsslpkeyitem>},  {"wsslpkeyitemautoform", make<vorna_wsslpkeyitemautoform>},
    {"wsslcertitem", make<vorna_wsslcertitem>},  {"wsslcertautoform", make<vorna_wsslcertautoform>},
    {"wsslcsrautoform", make<vorna_wsslcsrautoform>},
    {"wsslpkeycertdellistitemform", make<vorna_wsslpkeycertdellistitemform>},
    {"wacmeaccountitem", make<vorna_wacmeaccountitem>}, {"wacmeaccountautoform", make<vorna_wacmeaccountautoform>},
};

// The result points into the static table and stays valid for the whole run; callers neither free
// it nor need to copy the row.
const vorna_widget_class* row_of(std::string_view name) {
  // The scan is linear and the first match wins, so rows need no sorting, but a second row with
  // the same name would never be reached.
  for (const vorna_widget_class& row : classes)
    if (name == row.name) return &row;
  // An empty name also ends here, since no row has one.
  return nullptr;
}

}  // namespace

// The new widget has only its member defaults: request, parent and element are null until the
// caller sets them.
vorna_widget_ptr vorna_widget_create(std::string_view class_name) {
  const vorna_widget_class* row = row_of(class_name);
  // An unknown name is an ordinary result and not an exception, so callers must test the pointer
  // before using it.
  return row ? row->make() : nullptr;
}

// Answers without constructing a widget.
bool vorna_widget_class_exists(std::string_view class_name) { return row_of(class_name) != nullptr; }
