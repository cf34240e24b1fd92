// The console's view of the ACME client: the live list of its orders and
// of the accounts they use, with the buttons that steer an order (test a
// manual challenge, continue, retry, restart the server, stop), and the
// banner every other page shows while the client needs attention.
//
// Everything is read with the bot locked into a snapshot and written after
// the lock is released, so that a slow browser never holds the bot.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "console/certs.h"
#include "console/forms.h"

struct vorna_acme_bot;

struct vorna_acme_order_view {
  std::vector<std::string> names;
  time_t due = 0;
  time_t restart_time = 0;
  time_t current_expiry = 0;
  bool has_expiry = false;
  std::string identifier;
  std::string http01_token, http01_value;
  int32_t http01_index = -1;
  std::string dns01_value;
  int32_t dns01_index = -1;
  time_t next_step = 0;
  bool ready = false, challenge_failed = false, error = false, certificate = false, waiting = false;
  std::string state;
  uint32_t state_value = 0;  // what the buttons act on
  uint32_t error_code = 0;
  std::string error_text;
};

struct vorna_acme_account_view {
  std::string name;
  std::string state;
  bool error = false;
  std::string error_text;
  uint32_t error_code = 0;
  std::string kid;
  std::string terms_url;
};

struct vorna_acme_bot_view {
  std::vector<vorna_acme_order_view> orders;     // in the bot's order
  std::vector<vorna_acme_account_view> accounts;  // those some order uses
};

// False when the bot cannot be locked.
bool vorna_acme_bot_snapshot(vorna_acme_bot* bot, vorna_acme_bot_view* view);

struct vorna_wacmeview : vorna_widget {
  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void render() override;
  bool serve() override;
  bool handle_post(vorna_nvlist* parameters) override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wacmeview" || vorna_widget::is_a(class_name);
  }

  // Per order, the state its buttons were shown for, as posted back: a
  // press acts only while the order is still in it.
  std::vector<std::optional<uint32_t>> shown_states;
};

// The ACME client's banner of a page (nothing on the ACME page itself).
void vorna_wform_write_acme_banner(vorna_wform* form);

// The ACME account a host's certificate comes through, by name.
struct vorna_wacmeaccount : vorna_named_chooser {
  vorna_wacmeaccount();
  bool validate() override { return vorna_wtext::validate(); }
  bool is_a(std::string_view class_name) const override {
    return class_name == "wacmeaccount" || vorna_wdropdown::is_a(class_name);
  }
};
