#include <cerrno>

#include "platform/socket.h"

namespace orvelo {

SocketFault socketFault(SystemErrorCode err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return SocketFault::WouldBlock;
    case EINTR:
      return SocketFault::Interrupted;
    case ECONNABORTED:
      return SocketFault::Aborted;
    case EMFILE:
    case ENFILE:
      return SocketFault::OutOfDescriptors;
    default:
      return SocketFault::Other;
  }
}

std::string socketErrorText(SystemErrorCode err) { return systemErrorText(err); }

}  // namespace orvelo
