// The statistics pages: the counters of the statistics and compression
// modules for the whole server or for one host, each shown by a display
// field, on a page that reloads itself and offers Reset and Refresh, and
// the page that confirms a reset.
#pragma once

#include <optional>
#include <string>

#include "console/fields.h"
#include "console/forms.h"

struct vorna_server;
struct vorna_stats;
struct vorna_vhost;

// The text of the named counter ("total", "bytes", "uptime" ...) from
// copies of the counters; empty for a name no counter has.
std::string vorna_wstat_text(const std::string& name, const vorna_stats& stats, uint64_t compressed_responses,
                             uint64_t original_bytes, uint64_t compressed_bytes);

struct vorna_wstat : vorna_wnumber {
  bool validate() override { return true; }
  void render() override;
  std::optional<std::string> value() override;
  void save() override {}
  bool is_a(std::string_view class_name) const override {
    return class_name == "wstat" || vorna_wnumber::is_a(class_name);
  }
};

struct vorna_wstatsform : vorna_wautoform {
  vorna_wbutton* reset_button = nullptr;  // children
  vorna_wbutton* refresh_button = nullptr;

  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void load(const vorna_widget_arguments* arguments) override;
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wstatsform" || vorna_wautoform::is_a(class_name);
  }
};

struct vorna_wresetstatsform : vorna_wautoform {
  bool init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
            const char* widget_dpath) override;
  void buttons() override;
  bool serve() override;
  bool is_a(std::string_view class_name) const override {
    return class_name == "wresetstatsform" || vorna_wautoform::is_a(class_name);
  }
};
