// What the front ends fetch from the network: downloads the user saves,
// plain GET requests, the system's proxy for FTP, and sockets watched on
// the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class download_delegate {
 public:
  virtual ~download_delegate() = default;
  virtual void download_did_begin() = 0;
  // The transfer proposes a file name ("" when it has none); the answer,
  // given at any later time, goes on (true) or cancels (false). The
  // transfer's own data is not kept.
  virtual void decide_destination(const std::string& suggested_name, std::function<void(bool go_on)> answer) = 0;
  virtual void download_did_finish() = 0;
  // The error's description ("" when there is none).
  virtual void download_did_fail(const std::string& error) = 0;
};

class download {
 public:
  virtual ~download() = default;
  // Stops the transfer; its delegate hears nothing more.
  virtual void cancel() = 0;
};

struct fetch_result {
  bool ok = false;
  std::string error;  // when not ok
  std::string body;
};

struct proxy_address {
  std::string host;
  uint16_t port = 0;
};

enum io_events : unsigned { io_readable = 1, io_writable = 2 };
using watch_id = uint64_t;

class network {
 public:
  virtual ~network() = default;
  // Starts a transfer of the URL with content encodings decoded; the
  // delegate hears of it on the main thread until it ended or was cancelled.
  virtual std::unique_ptr<download> start_download(const std::string& url, download_delegate& delegate) = 0;
  // One GET of the URL; done runs on the main thread.
  virtual void fetch(const std::string& url, std::function<void(const fetch_result&)> done) = 0;
  // The FTP proxy the system's settings name for the URL; nothing for none.
  virtual std::optional<proxy_address> ftp_proxy(const std::string& url) = 0;
  // The routine runs on the main thread whenever the descriptor is ready
  // for one of the events, with the events it is ready for.
  virtual watch_id watch(int fd, unsigned events, std::function<void(unsigned ready)> routine) = 0;
  virtual void unwatch(watch_id id) = 0;
};

}  // namespace orvane
