// QXMiniFTPTool: uploads one local file to a folder of an FTP server
// through an FTP write stream on the main loop, streaming it through one
// 32768-byte buffer, and tells its observer when the connection opened,
// how many bytes went out, and when the upload ended for whatever reason.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/platform/platform.h"
#include "apps/shell/ftp_write_stream.h"

namespace orvane {

// The notifications "FTPOpen", "FTPLog" (with "totalWritten") and "FTPEnd".
class ftp_upload_observer {
 public:
  virtual ~ftp_upload_observer() = default;
  virtual void FTPOpenSuccessed() = 0;
  virtual void updateFTPLog(uint64_t totalWritten) = 0;
  virtual void closeFTPSheet() = 0;
};

// The state of one upload.
struct QXStreamInfo {
  std::unique_ptr<ftp_write_stream> writeStream;
  int readStream = -1;  // the local file
  std::optional<proxy_address> proxyDict;
  int64_t reserved = 0;
  uint64_t totalWritten = 0;
  size_t leftover = 0;  // bytes read but not yet taken, at the start of buffer
  std::array<char, 32768> buffer;
};

// What uploadFile answers.
enum ftp_upload_result : int {
  ftp_upload_started = 0,
  ftp_upload_missing_argument = -1,
  ftp_upload_bad_directory = -2,
  ftp_upload_no_file_name = -3,
  ftp_upload_bad_target = -4,
  ftp_upload_no_read_stream = -5,
  ftp_upload_no_write_stream = -6,
};

class QXMiniFTPTool {
 public:
  QXMiniFTPTool(platform& desktop, ftp_upload_observer& observer) : desktop_(desktop), observer_(observer) {}
  ~QXMiniFTPTool();
  QXMiniFTPTool(const QXMiniFTPTool&) = delete;
  QXMiniFTPTool& operator=(const QXMiniFTPTool&) = delete;

  // 0 when the upload started (or failed while opening, which is logged).
  int uploadFile(const std::string& file_url, const std::string& directory_url, const std::string& user,
                 const std::string& password);
  void cancelUpload();
  bool uploading() const { return streamInfo_ != nullptr; }
  // Streams of ended uploads still completing their files on the server.
  size_t completing() const { return completing_.size(); }

 private:
  void QXUploadCallback(stream_event event);
  void send_bytes();
  void end_upload();
  void destoryStreamInfo();
  void forget_completed();

  platform& desktop_;
  ftp_upload_observer& observer_;
  std::unique_ptr<QXStreamInfo> streamInfo_;
  std::vector<std::unique_ptr<ftp_write_stream>> completing_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The folder's URL with the file's base name appended; nothing when the
// name is "", "." or "..", or holds a line break.
std::optional<std::string> ftp_target_url(const std::string& directory_url, const std::string& file_name);

}  // namespace orvane
