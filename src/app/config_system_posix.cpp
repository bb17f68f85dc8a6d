/*
 * Parses numbers through one "C" locale object, created on the first call and reused.
 */
#include "app/config_system.h"

#include <locale.h>
#include <stdlib.h>

#include <cstdlib>

namespace orvelo {

double readCNumber(const std::string& text) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
  return ::strtod_l(text.c_str(), nullptr, c);
}

}  // namespace orvelo
