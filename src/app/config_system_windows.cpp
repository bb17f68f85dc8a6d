/*
 * Parses numbers with the CRT's locale-taking strtod; text without a leading number gives 0.
 */
#include "app/config_system.h"

#include <locale.h>
#include <stdlib.h>

namespace orvelo {

double readCNumber(const std::string& text) {
  static const _locale_t c = ::_create_locale(LC_ALL, "C");
  return ::_strtod_l(text.c_str(), nullptr, c);
}

}  // namespace orvelo
