#include "base/lookup_error.h"

#include <netdb.h>

namespace orvelo {

std::string lookupErrorText(int code) { return ::gai_strerror(code); }

}  // namespace orvelo
