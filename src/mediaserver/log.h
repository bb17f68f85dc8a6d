// One line per event on standard output: "2024/05/01 12:00:00 INF message".
#pragma once

#include <string>

#include "mediaserver/config.h"

namespace orvelo::mediaserver {

class Log {
 public:
  explicit Log(LogLevel level = LogLevel::Info) : level_(level) {}
  void setLevel(LogLevel level) { level_ = level; }
  bool enabled(LogLevel level) const { return level <= level_; }

  void error(const std::string& msg) const { write(LogLevel::Error, msg); }
  void warn(const std::string& msg) const { write(LogLevel::Warn, msg); }
  void info(const std::string& msg) const { write(LogLevel::Info, msg); }
  void debug(const std::string& msg) const { write(LogLevel::Debug, msg); }
  void write(LogLevel level, const std::string& msg) const;

 private:
  LogLevel level_;
};

}  // namespace orvelo::mediaserver
