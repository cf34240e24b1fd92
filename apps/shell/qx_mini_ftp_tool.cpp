/*
 * Sends a local file to an FTP server in steps driven by the events of the write stream.
 * uploadFile checks its arguments and opens both ends; each can-accept event then sends at most
 * one buffer, until the file ends or a side fails. streamInfo_ holds the running upload and is
 * null when there is none. Tearing an upload down moves its write stream to completing_, where it
 * stays until it has finished.
 */
#include "apps/shell/qx_mini_ftp_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/platform/file_url.h"
#include "apps/shell/drop_import.h"

namespace orvane {

namespace {

std::string with_final_slash(const std::string& url) { return url.ends_with("/") ? url : url + "/"; }

// The local file a "file:" URL names; a plain path is taken as it is.
std::optional<std::string> local_path(const std::string& file_url) {
  if (file_url.starts_with("/")) return file_url;
  return path_for_file_url(file_url);
}

constexpr unsigned all_events = stream_open_completed | stream_has_bytes_available | stream_can_accept_bytes |
                                stream_error_occurred | stream_end_encountered;

}  // namespace

std::optional<std::string> ftp_target_url(const std::string& directory_url, const std::string& file_name) {
  std::optional<std::string> name = safe_base_name(file_name);
  // FTP commands are lines, so a line break in a name would end the command early. The length 3 is
  // needed for the NUL to count as one of the characters searched for.
  if (!name || name->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  std::string url = with_final_slash(directory_url) + percent_encoded(*name);
  if (!parse_ftp_target(url)) return std::nullopt;
  return url;
}

QXMiniFTPTool::~QXMiniFTPTool() {
  *alive_ = false;
  // alive_ is already false, so the teardown returns before it asks the stream to close with a
  // callback that names this object; the stream then goes with completing_.
  destoryStreamInfo();
}

int QXMiniFTPTool::uploadFile(const std::string& file_url, const std::string& directory_url, const std::string& user,
                              const std::string& password) {
  // A running upload is ended even when the new arguments are refused below, and the observer is
  // not told of it.
  destoryStreamInfo();
  if (file_url.empty() || directory_url.empty()) return ftp_upload_missing_argument;
  // The parser is given a whole target, so "probe" stands in for a file name; a bad folder gets
  // its own result before the file is looked at.
  if (!parse_ftp_target(with_final_slash(directory_url) + "probe")) return ftp_upload_bad_directory;
  std::optional<std::string> path = local_path(file_url);
  std::optional<std::string> name = path ? safe_base_name(*path) : std::nullopt;
  // Two failures are told apart: a URL that names no local path gives -5, a path without a usable
  // base name gives -3.
  if (!name) return path ? ftp_upload_no_file_name : ftp_upload_no_read_stream;
  std::optional<std::string> target = ftp_target_url(directory_url, *name);
  if (!target) return ftp_upload_bad_target;
  std::unique_ptr<ftp_write_stream> stream = ftp_write_stream::create(desktop_.network(), desktop_.timers(), *target);
  if (!stream) return ftp_upload_no_write_stream;

  // From here on the early exits go through destoryStreamInfo, which closes the local file if it
  // was opened.
  streamInfo_ = std::make_unique<QXStreamInfo>();
  streamInfo_->writeStream = std::move(stream);
  streamInfo_->readStream = open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (streamInfo_->readStream < 0) {
    desktop_.log("CFReadStreamOpen failed!");
    destoryStreamInfo();
    return ftp_upload_started;
  }
  ftp_write_stream& writer = *streamInfo_->writeStream;
  if (!writer.set_client(all_events, [this](stream_event event) { QXUploadCallback(event); })) {
    desktop_.log("CFWriteStreamSetClient failed!");
    destoryStreamInfo();
    return ftp_upload_started;
  }
  // With an empty user name no credentials are set and the password is not used.
  if (!user.empty() && !writer.set_credentials(user, password)) {
    desktop_.log("The FTP user name or password holds a line break.");
    destoryStreamInfo();
    return ftp_upload_no_write_stream;
  }
  streamInfo_->proxyDict = desktop_.network().ftp_proxy(*target);
  writer.set_proxy(streamInfo_->proxyDict);
  // In passive mode the client opens the data connection as well, which works behind most
  // firewalls and address translation.
  writer.set_passive(true);
  if (!writer.open()) {
    desktop_.log("CFWriteStreamOpen failed!");
    destoryStreamInfo();
  }
  return ftp_upload_started;
}

void QXMiniFTPTool::QXUploadCallback(stream_event event) {
  // An event that comes when no upload is running is dropped.
  if (!streamInfo_) return;
  switch (event) {
    case stream_open_completed:
      desktop_.log("Open Complete!");
      observer_.FTPOpenSuccessed();
      break;
    case stream_can_accept_bytes:
      send_bytes();
      break;
    case stream_error_occurred: {
      // The error is read first, because end_upload takes the stream out of streamInfo_.
      stream_error error = streamInfo_->writeStream->error();
      std::fprintf(stderr, "CFReadStreamGetError returned (%ld, %d)\n", error.domain, error.code);
      end_upload();
      break;
    }
    case stream_end_encountered:
      std::fprintf(stderr, "\nUpload complete\n");
      end_upload();
      break;
    default:
      std::fprintf(stderr, "Received unexpected CFStream event (%lu)", static_cast<unsigned long>(event));
      break;
  }
}

// Bytes the server did not take are offered again first; nothing is read
// twice and the file is never held whole.
void QXMiniFTPTool::send_bytes() {
  QXStreamInfo& info = *streamInfo_;
  bool read_now = false;
  // If 32768 bytes were read and 20000 taken, 12768 are left and move to the start of the buffer;
  // the next event offers those without reading.
  if (info.leftover == 0) {
    ssize_t n;
    do n = read(info.readStream, info.buffer.data(), info.buffer.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      std::fprintf(stderr, "CFReadStreamRead returned %ld\n", long(n));
      return end_upload();
    }
    // The end of the file is only noticed once leftover is 0, so the stream has taken every byte
    // before it is closed. end_upload destroys what info refers to, hence the return.
    if (n == 0) {
      std::fprintf(stderr, "\nEnd up uploaded file; closing down\n");
      return end_upload();
    }
    info.leftover = size_t(n);
    read_now = true;
  }
  // After a negative result leftover is unchanged, so the same bytes are offered at the next
  // event.
  long taken = info.writeStream->write(info.buffer.data(), info.leftover);
  if (taken > 0) {
    info.totalWritten += uint64_t(taken);
    info.leftover -= size_t(taken);
    if (info.leftover > 0) std::memmove(info.buffer.data(), info.buffer.data() + taken, info.leftover);
  } else if (taken < 0) {
    std::fprintf(stderr, "CFWriteStreamWrite returned %ld\n", taken);
  }
  // A fresh read is reported even if nothing was taken, with the total unchanged.
  if (read_now || taken > 0) observer_.updateFTPLog(info.totalWritten);
}

void QXMiniFTPTool::end_upload() {
  // The observer is told before the teardown, so uploading() still answers true during this call.
  observer_.closeFTPSheet();
  destoryStreamInfo();
}

// Unlike end_upload this does not call the observer; the caller closes its own display.
void QXMiniFTPTool::cancelUpload() { destoryStreamInfo(); }

// The write stream is closed, which completes the file on the server; it
// is kept until the server confirmed, then let go from the main loop.
void QXMiniFTPTool::destoryStreamInfo() {
  if (!streamInfo_) return;
  // Moving the state out first makes the tool idle at once and a second call harmless.
  std::unique_ptr<QXStreamInfo> info = std::move(streamInfo_);
  if (info->readStream >= 0) close(info->readStream);
  if (ftp_write_stream* stream = info->writeStream.get()) {
    // The raw pointer stays valid, since the vector moves the owning pointers and not the streams.
    // The callback only posts, so that a stream is not destroyed inside its own callback.
    completing_.push_back(std::move(info->writeStream));
    if (!*alive_) return;
    std::weak_ptr<bool> alive = alive_;
    stream->close([this, alive] {
      desktop_.timers().post([this, alive] {
        if (alive.lock()) forget_completed();
      });
    });
  }
}

void QXMiniFTPTool::forget_completed() {
  // Clears all streams that have finished by now, not just the one whose callback led here.
  std::erase_if(completing_, [](const std::unique_ptr<ftp_write_stream>& s) { return s->finished(); });
}

}  // namespace orvane
