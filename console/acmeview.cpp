/*
 * Shows the ACME bot's orders and accounts in the console, and carries out the button presses on
 * them. Rendering works on a snapshot copied under the bot's and orders' locks, so no page text is
 * written while they are held. Each order owns two buttons, found by its position in the bot's
 * list, and a hidden field records the state they were shown for. When a form comes back,
 * handle_post reads those fields and must run before serve, which acts only where the state is
 * unchanged. Rendering also records an activity signature, which the banner on other pages
 * compares to stay quiet about what was already seen.
 */
#include "console/acmeview.h"

#include <charconv>
#include <cstdio>
#include <mutex>

#include "acme/acme_bot.h"
#include "console/certs.h"
#include "console/console.h"
#include "console/dico.h"
#include "http/trans.h"
#include "runtime/ascii.h"
#include "runtime/datetime.h"
#include "runtime/string.h"

namespace {

using guard = std::lock_guard<std::recursive_mutex>;

constexpr const char* acme_page = "/certificates/acmebot/edit";

std::string escaped(std::string_view text) { return vorna_html_escape(text); }
std::string translated(std::string_view text) { return vorna_dico_translate(text, nullptr); }
// Arguments go in raw; callers here escape the finished text as a whole, so escaping an argument
// first would show its entities twice escaped.
std::string formatted(std::string_view text, const std::vector<std::string>& arguments) {
  return vorna_dico_format(text, nullptr, arguments);
}

// Common-log form with the zone offset, local time.
std::string date_text(time_t when) {
  // A time that cannot be converted gives an empty text, and the page shows the message without a
  // date.
  vorna_datetime_record record{};
  char text[VORNA_DATETIME_LOG_SIZE] = {};
  if (!vorna_datetime_record_from_time(&record, &when, 1) || !vorna_datetime_record_format_log(&record, text))
    return {};
  return text;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

// Copies all that the page needs while holding the order's lock, so the values belong to one
// moment even if the bot moves the order on during rendering.
vorna_acme_order_view order_view(vorna_acme_order* order) {
  vorna_acme_order_view view;
  guard locked(order->lock);
  view.names = order->names;
  view.due = order->due;
  view.restart_time = order->restart_time;
  view.current_expiry = order->current_expiry;
  view.has_expiry = order->has_expiry != 0;
  view.identifier = order->identifier;
  view.http01_token = order->http01.token;
  view.http01_value = order->http01.value;
  view.http01_index = order->http01.index;
  view.dns01_value = order->dns01.value;
  view.dns01_index = order->dns01.index;
  view.next_step = order->next_step;
  view.ready = vorna_acme_order_is_ready(order);
  view.challenge_failed = vorna_acme_order_challenge_failed(order);
  view.error = vorna_acme_order_has_error(order);
  view.certificate = vorna_acme_order_has_certificate(order);
  view.waiting = vorna_acme_order_is_waiting(order);
  // The state text may be null, and a std::string must not be built from a null pointer.
  const char* state = vorna_acme_order_state_text(order);
  view.state = state ? state : "";
  view.state_value = order->state;
  view.error_code = vorna_acme_order_error_code(order);
  vorna_acme_order_challenge_text(order, view.error_text);
  return view;
}

vorna_acme_account_view account_view(vorna_acme_account* account) {
  vorna_acme_account_view view;
  guard locked(account->lock);
  view.name = account->name;
  const char* state = vorna_acme_account_state_text(account);
  view.state = state ? state : "";
  view.error = vorna_acme_account_has_error(account);
  vorna_acme_account_error_text(account, view.error_text);
  view.error_code = account->acme_error;
  view.kid = account->kid;
  view.terms_url = account->terms_url;
  return view;
}

// A terms-of-service address from the authority becomes a link only when it
// leads to a web page.
bool is_web_address(const std::string& url) {
  // HTML escaping keeps markup out of the HREF but leaves a scheme such as "javascript:" intact,
  // hence the test of the scheme itself.
  return vorna_ascii_istarts_with(url, "http://") || vorna_ascii_istarts_with(url, "https://");
}

// A code of 0 means there is none, and the second paragraph is left out. Otherwise the code's name
// becomes a dictionary key, with the number as its argument.
std::string error_block(const std::string& description, uint32_t code) {
  std::string out = "<DIV CLASS=\"wacmeitemerror\"><P>" + escaped(description);
  if (code) {
    const char* name = vorna_acme_error_name(code);
    out += "</P><P>" + escaped(formatted("@" + std::string(name ? name : "") + ";", {std::to_string(code)}));
  }
  return out + "</P></DIV>";
}

// Both pointers are set or both are null, as buttons_of fills them together.
struct order_buttons {
  vorna_wbutton* dns = nullptr;   // B1, also the single action button
  vorna_wbutton* http = nullptr;  // B2
};

// The hidden field that carries the state an order's buttons were shown for.
std::string shown_state_name(const order_buttons& buttons) { return buttons.dns->url_path() + "/shown"; }

order_buttons buttons_of(vorna_widget* view, size_t position) {
  order_buttons found;
  // Order 3 has children 6 and 7. An order added after init made the buttons has no pair and gets
  // nulls, so callers must test. The casts rely on init adding nothing but buttons, DNS first.
  if (2 * position + 1 < view->children.size()) {
    found.dns = static_cast<vorna_wbutton*>(view->children[2 * position].get());
    found.http = static_cast<vorna_wbutton*>(view->children[2 * position + 1].get());
  }
  return found;
}

// Writes one order's block. The branches test the conditions in the same sequence as serve, so a
// button's caption names what pressing it will do; change both together.
void write_order(vorna_widget* view, const vorna_acme_order_view& order, order_buttons buttons, time_t now) {
  auto write = [&](const std::string& text) { vorna_widget_write(view, text); };
  write("<DIV class=\"wacmeorder wacmeitem\" id=\"" + escaped(joined(order.names, "/")) + "\">");
  write("<DIV CLASS=\"wacmeitemheader\">" +
        escaped(formatted("@acme_order_header;", {joined(order.names, ", "), date_text(order.due)})) + "</DIV>");
  if (order.has_expiry) {
    if (order.current_expiry <= now)
      write("<DIV CLASS=\"wacmeiteminfo\">" + escaped(translated("@acme_order_current_certificate_has_expired;")) +
            "</DIV>");
    else
      write("<DIV CLASS=\"wacmeiteminfo\">" +
            escaped(formatted("@acme_order_current_certificate_expires_on;", {date_text(order.current_expiry)})) +
            "</DIV>");
  }
  write("<DIV CLASS=\"wacmeitembody\"><DIV CLASS=\"wacmeitemstate\">" + escaped(translated("@" + order.state + ";")) +
        "</DIV>");
  // These two are the buttons still to be rendered at the end. The branches clear them, while the
  // parameter keeps the originals for the hidden field's name.
  vorna_wbutton* first = buttons.dns;
  vorna_wbutton* second = buttons.http;
  if (order.ready) {
    // A negative index means that this kind of challenge is not offered, so its instructions and
    // button are left out.
    if (order.dns01_index >= 0) {
      // The final dot makes the name absolute: identifier "a.test" with value "v1" gives the
      // record _acme-challenge.a.test. 300 IN TXT "v1".
      std::string record = "_acme-challenge." + order.identifier + ". 300 IN TXT \"" + order.dns01_value + "\"";
      write("<DIV CLASS=\"wacmechallenge\"><P>" +
            escaped(formatted("@challenge_dns_01_message;", {order.identifier, first ? first->caption : ""})) +
            "</P><PRE>" + escaped(record) + "</PRE>");
      if (first) first->render();
      write("</DIV>");
    }
    if (order.http01_index >= 0) {
      // The fixed markup is translated without escaping so that its tags survive. Token and value
      // are escaped apart from it, so an "@" in them is not taken for a dictionary key.
      write("<DIV CLASS=\"wacmechallenge\"><P>" +
            escaped(formatted("@challenge_http_01_message;", {order.identifier, second ? second->caption : ""})) +
            "</P><DL>" + translated("<DT>@virtual_path;</DT><DD><TT>/.well-known/acme-challenge/") +
            escaped(order.http01_token) + translated("</TT></DD><DT>@file_contents;</DT><DD><TT>") +
            escaped(order.http01_value) + "</TT></DD></DL>");
      if (second) second->render();
      write("</DIV>");
    }
    // Both buttons were rendered inside their challenge blocks; clearing them keeps the common end
    // from rendering them a second time.
    first = second = nullptr;
  } else if (order.challenge_failed) {
    if (first) vorna_widget_set_caption(first, "@continue");
    // Outside the ready state an order has a single action, and the first button alone carries it.
    second = nullptr;
  } else if (order.error) {
    if (first) vorna_widget_set_caption(first, "@retry");
    second = nullptr;
    if (!order.error_text.empty() || order.error_code) write(error_block(order.error_text, order.error_code));
    if (order.next_step > now)
      write("<DIV CLASS=\"wacmeitemstate\">" + escaped(formatted("@acme_order_will_retry;", {date_text(order.next_step)})) +
            "</DIV>");
  } else if (order.certificate) {
    if (first) vorna_widget_set_caption(first, "@restart");
    second = nullptr;
    // A restart time already past is not shown, since the message announces something to come.
    if (order.restart_time > now)
      write("<DIV CLASS=\"wacmeitemstate\">" +
            escaped(formatted("@acme_order_will_restart;", {date_text(order.restart_time)})) + "</DIV>");
  } else if (order.waiting) {
    if (first) vorna_widget_set_caption(first, "@stop");
    second = nullptr;
  } else {
    // In the remaining states nothing can be asked of the order, so no button is shown and the
    // hidden field is left out as well.
    first = second = nullptr;
  }
  if (first) first->render();
  if (second) second->render();
  // A ready order needs the field although first was cleared above. The name comes from the DNS
  // button in either case, because handle_post looks it up by that button alone.
  if (buttons.dns && (order.ready || first))
    write("<INPUT TYPE=\"HIDDEN\" NAME=\"" + escaped(shown_state_name(buttons)) + "\" VALUE=\"" +
          std::to_string(order.state_value) + "\">");
  write("</DIV></DIV>");
}

void write_account(vorna_widget* view, const vorna_acme_account_view& account) {
  std::string out = "<DIV class=\"wacmeaccount wacmeitem\"><DIV CLASS=\"wacmeitemheader\">" +
                    escaped(formatted("@acme_account_header;", {account.name})) +
                    "</DIV><DIV CLASS=\"wacmeitembody\"><DIV CLASS=\"wacmeitemstate\">" +
                    escaped(translated("@" + account.state + ";")) + "</DIV>";
  // The block comes ready escaped from error_block, so it is appended as it is.
  if (account.error) out += error_block(account.error_text, account.error_code);
  out += "<DL>";
  if (!account.kid.empty())
    out += "<DT>" + escaped(translated("@acme_account_kid;")) + "</DT><DD><TT>" + escaped(account.kid) + "</TT></DD>";
  if (!account.terms_url.empty()) {
    out += "<DT>" + escaped(translated("@acme_account_terms_of_service;")) + "</DT><DD>";
    if (is_web_address(account.terms_url))
      out += "<A HREF=\"" + escaped(account.terms_url) + "\">" + escaped(account.terms_url) + "</A>";
    else
      out += escaped(account.terms_url);
    out += "</DD>";
  }
  vorna_widget_write(view, out + "</DL></DIV></DIV>");
}

// The orders in three passes: ready for a challenge, in error, the others.
int pass_of(const vorna_acme_order_view& order) { return order.ready ? 0 : order.error ? 1 : 2; }

bool below_acme_page(vorna_widget* widget) {
  vorna_string* path = widget->request ? widget->request->path : nullptr;
  std::string text = path ? std::string(vorna_string_view(path)) : std::string();
  std::string_view page = acme_page;
  // The prefix must end at a path boundary: ".../edit" and ".../edit/x" match, ".../editor" does
  // not. A widget without a request has an empty path and never matches.
  return vorna_ascii_istarts_with(text, acme_page) && (text.size() == page.size() || text[page.size()] == '/');
}

}  // namespace

bool vorna_acme_bot_snapshot(vorna_acme_bot* bot, vorna_acme_bot_view* view) {
  // Returns false, with the view untouched, when there is no bot or it cannot be locked.
  if (!bot || !vorna_acme_bot_lock(bot)) return false;
  // Orders keep the bot's sequence and none is left out, because buttons_of finds an order's
  // buttons by this position. The bot's lock is taken before each order's, the same nesting as in
  // serve. Accounts have no buttons, so unused ones can be dropped.
  for (auto& order : bot->orders) view->orders.push_back(order_view(order.get()));
  for (auto& account : bot->accounts)
    if (vorna_acme_account_use_count(account.get()) > 0) view->accounts.push_back(account_view(account.get()));
  vorna_acme_bot_unlock(bot);
  return true;
}

// ---- wacmeview ----

bool vorna_wacmeview::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                           const char* widget_dpath) {
  if (!vorna_widget::init(trans, widget_name, caption_text, widget_dpath)) return false;
  vorna_acme_bot* bot = vorna_acme_current_bot;
  // Without a bot the widget is still valid; it merely has no buttons.
  if (!bot) return true;
  if (!vorna_acme_bot_lock(bot)) return false;
  bool made = true;
  for (size_t i = 0; made && i < bot->orders.size(); ++i) {
    // Order 0 gets "test1.0" and then "test2.0". This sequence is the pairing that buttons_of
    // depends on, and the captions are defaults that write_order changes for orders past the
    // challenge.
    for (auto [format, label] : {std::pair{"test1.", "@test_dns"}, std::pair{"test2.", "@test_http"}}) {
      vorna_widget_ptr button = create_child("wbutton", format + std::to_string(i), label, nullptr, nullptr, nullptr);
      if (!button) {
        // A failure leaves the loops instead of returning, so that the bot is unlocked below.
        made = false;
        break;
      }
      add_child(std::move(button));
    }
  }
  vorna_acme_bot_unlock(bot);
  return made;
}

void vorna_wacmeview::render() {
  open_dir();
  vorna_acme_bot* bot = vorna_acme_current_bot;
  std::string signature;
  // The signature is taken before the snapshot. A change between the two leaves an older signature
  // behind, so the banner may show once too often but does not miss the change. It is computed
  // before the seen lock is taken, so that lock covers just the assignment.
  if (bot) vorna_acme_activity_signature(bot, signature);
  {
    std::lock_guard<std::mutex> seen(vorna_console_acme_seen.lock);
    vorna_console_acme_seen.text = signature;
  }
  vorna_widget_write(this, "<DIV CLASS=\"wliveview\">");
  vorna_acme_bot_view view;
  if (vorna_acme_bot_snapshot(bot, &view)) {
    time_t now = time(nullptr);
    // The passes sort the display only; i stays the order's position in the bot's list, so each
    // order still meets its own buttons.
    for (int pass = 0; pass < 3; ++pass)
      for (size_t i = 0; i < view.orders.size(); ++i)
        if (pass_of(view.orders[i]) == pass) write_order(this, view.orders[i], buttons_of(this, i), now);
    if (view.orders.empty())
      vorna_widget_write(this, "<DIV class=\"wliveview_no_activity\">" + escaped(translated("@acme_bot_no_activity;")) +
                                   "</DIV>");
    for (const vorna_acme_account_view& account : view.accounts) write_account(this, account);
  }
  vorna_widget_write(this, "</DIV>");
  close_dir();
}

bool vorna_wacmeview::handle_post(vorna_nvlist* parameters) {
  load(nullptr);
  bool taken = false;
  // The child's call stands left of the ||, so every child sees the parameters; the other way
  // round, the first success would keep the later buttons from noticing a press.
  for (auto& child : children) taken = child->handle_post(parameters) || taken;
  shown_states.clear();
  // Entry i belongs to order i, and the loop ends at the first position without buttons. A missing
  // field still adds an empty entry, which keeps later positions aligned.
  for (size_t i = 0; buttons_of(this, i).dns; ++i) {
    std::optional<std::string> shown = vorna_widget_parameter(parameters, shown_state_name(buttons_of(this, i)));
    uint32_t value = 0;
    const char* end = shown ? shown->data() + shown->size() : nullptr;
    // The whole field must be consumed: "12" gives 12, while "12x" and an empty field give
    // nothing. An empty entry equals no state, so serve ignores that press.
    bool number = shown && !shown->empty() && std::from_chars(shown->data(), end, value).ptr == end;
    shown_states.push_back(number ? std::optional<uint32_t>(value) : std::nullopt);
  }
  return taken;
}

// Carries out the presses that handle_post recorded. False means that there was no bot, no lock or
// no press, and no redirect has been issued.
bool vorna_wacmeview::serve() {
  vorna_acme_bot* bot = vorna_acme_current_bot;
  if (!bot) return false;
  bool pressed = false, restart = false;
  if (!vorna_acme_bot_lock(bot)) return false;
  for (size_t i = 0; i < bot->orders.size(); ++i) {
    order_buttons buttons = buttons_of(this, i);
    bool first = buttons.dns && buttons.dns->pressed;
    bool second = buttons.http && buttons.http->pressed;
    if (!first && !second) continue;
    // Set before the state is compared, so a press on an outdated page still counts as handled and
    // leads to the redirect.
    pressed = true;
    vorna_acme_order* order = bot->orders[i].get();
    // Held from the comparison of states through the action, so the order cannot change state in
    // between.
    guard locked(order->lock);
    // A press for a state the order has left (the page was old) only
    // shows the page again.
    if (i >= shown_states.size() || shown_states[i] != order->state) continue;
    // In this state the two buttons differ: the first picks the DNS challenge, the second the HTTP
    // one, and the first wins if both are pressed. In the other states either button means the
    // same action.
    if (vorna_acme_order_is_ready(order))
      vorna_acme_order_choose_challenge(order, first ? order->dns01.index : order->http01.index);
    else if (vorna_acme_order_challenge_failed(order))
      vorna_acme_order_retry(order);
    else if (vorna_acme_order_has_error(order))
      vorna_acme_order_restart(order);
    else if (vorna_acme_order_has_certificate(order))
      restart = true;
    else if (vorna_acme_order_is_waiting(order))
      vorna_acme_order_abort(order);
  }
  // Renewal of a finished certificate was only noted in the loop; its page is opened here, after
  // the bot's lock is released. One such press takes precedence over the plain redirect.
  vorna_acme_bot_unlock(bot);
  if (!pressed) return false;
  if (restart)
    restart_page();
  else
    redirect("/..", "");
  return true;
}

// ---- the banner ----

void vorna_wform_write_acme_banner(vorna_wform* form) {
  vorna_acme_bot* bot = vorna_acme_current_bot;
  // The ACME page and those below it show the orders themselves, so they get no banner.
  if (!bot || below_acme_page(form)) return;
  vorna_acme_bot_view view;
  if (!vorna_acme_bot_snapshot(bot, &view)) return;
  bool challenges = false, error = false, certificate = false;
  for (const vorna_acme_order_view& order : view.orders) {
    // An order counts once, under the first condition that holds. One with a failed challenge adds
    // nothing, even if it is also in error.
    if (order.ready) challenges = true;
    else if (order.challenge_failed) continue;
    else if (order.error) error = true;
    else if (order.certificate) certificate = true;
  }
  // An error is announced on each page until it is gone. Challenges and certificates are announced
  // only while the activity differs from what the ACME view last showed.
  if (!error) {
    std::string signature;
    vorna_acme_activity_signature(bot, signature);
    std::lock_guard<std::mutex> seen(vorna_console_acme_seen.lock);
    if (signature == vorna_console_acme_seen.text) return;
  }
  std::string out;
  // One banner at most: a waiting challenge comes before an error, and an error before a finished
  // certificate. Each branch leaves its SPAN and DIV open for the common link text below to close.
  if (challenges)
    out = "<DIV CLASS=\"wform_info\"><IMG SRC=\"/rsrc/info.gif\"><SPAN>" + escaped(translated(" @acme_bot_has_challenges;"));
  else if (error)
    out = "<DIV CLASS=\"wform_error\"><IMG SRC=\"/rsrc/error.gif\"><SPAN>" + escaped(translated(" @acme_bot_has_an_error;"));
  else if (certificate)
    out = "<DIV CLASS=\"wform_info\"><IMG SRC=\"/rsrc/info.gif\"><SPAN>" + escaped(translated(" @acme_bot_has_certificate;"));
  else
    return;
  vorna_widget_write(form, out + translated(" <A HREF=\"/certificates/acmebot/edit\">@acme_bot_check;</A></SPAN></DIV>"));
}

// ---- wacmeaccount ----

namespace {

// The texts that make the general named chooser one for ACME accounts: where accounts are kept,
// what to show when there are none, and the page and label for creating one.
constexpr vorna_named_chooser_texts account_texts{"root/certificates/acme/accounts/account@", "wacmeaccount",
                                                  "@no_acme_accounts",
                                                  "/certificates/acme/edit/accounts/account@0/edit",
                                                  "@create_acme_account"};

}  // namespace

// The base class gets the constant above, which has static storage and so outlives the widget.
vorna_wacmeaccount::vorna_wacmeaccount() : vorna_named_chooser(account_texts) {}
