// One line per event on standard output: "2024/05/01 12:00:00 INF message".
#pragma once

#include <cstdint>
#include <string>

#include "mediaserver/config.h"

namespace orvelo::mediaserver {

class Log {
 public:
  // Past this size a log file is rotated: the file becomes FILE.1 (replacing
  // an older one) and a new FILE is started, so that a relay that runs for
  // months keeps at most twice this much on the disk.
  static constexpr uint64_t kDefaultFileCap = 4u << 20;
  static constexpr int kStandardOutput = 1;  // the descriptor, on either system

  explicit Log(LogLevel level = LogLevel::Info, int fd = kStandardOutput, uint64_t fileCap = kDefaultFileCap);
  void setLevel(LogLevel level) { level_ = level; }
  bool enabled(LogLevel level) const { return level <= level_; }

  void error(const std::string& msg) { write(LogLevel::Error, msg); }
  void warn(const std::string& msg) { write(LogLevel::Warn, msg); }
  void info(const std::string& msg) { write(LogLevel::Info, msg); }
  void debug(const std::string& msg) { write(LogLevel::Debug, msg); }
  // Bytes outside printable ASCII are written as \xNN: what clients send
  // (names, paths) never reaches a terminal that prints the log as control
  // characters.
  void write(LogLevel level, const std::string& msg);

 private:
  void rotate();

  LogLevel level_;
  int fd_;
  uint64_t cap_;
  bool regular_ = false;  // the descriptor is a regular file, which is rotated
  uint64_t size_ = 0;
};

}  // namespace orvelo::mediaserver
