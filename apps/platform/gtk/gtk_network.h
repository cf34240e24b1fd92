// The network on a GLib main loop: downloads and fetches with libsoup
// (data: URLs decoded in place), the FTP proxy from GIO's proxy resolver,
// sockets watched as GLib sources, and background work on threads of
// their own.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <map>

#include "apps/platform/background_work.h"
#include "apps/platform/network.h"

namespace orvane {

class gtk_network : public network {
 public:
  gtk_network();
  ~gtk_network() override;
  gtk_network(const gtk_network&) = delete;
  gtk_network& operator=(const gtk_network&) = delete;

  std::unique_ptr<download> start_download(const std::string& url, download_delegate& delegate) override;
  void fetch(const std::string& url, std::function<void(const fetch_result&)> done) override;
  std::optional<proxy_address> ftp_proxy(const std::string& url) override;
  watch_id watch(int fd, unsigned events, std::function<void(unsigned ready)> routine) override;
  void unwatch(watch_id id) override;

 private:
  SoupSession* session_;
  std::map<watch_id, guint> watches_;
  watch_id next_watch_ = 1;
};

class gtk_background_work : public background_work {
 public:
  void run(std::function<void()> routine, bool low_priority) override;
};

}  // namespace orvane
