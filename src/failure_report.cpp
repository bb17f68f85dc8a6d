#include "failure_report.h"

#include "app/config.h"
#include "failure_report_system.h"
#include "platform/files.h"

namespace orvelo {

void appendToLog(const std::string& line) {
  auto dir = userDataDir();
  if (!dir) return;
  appendText(joinPath(dir.value(), kFailureLogName), localDateTime() + " " + line + "\n");
}

}  // namespace orvelo
