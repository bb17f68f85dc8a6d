#include "platform/socket.h"

#include "base/system_message_windows.h"

namespace orvelo {

SocketFault socketFault(SystemErrorCode err) {
  switch (err) {
    case WSAEWOULDBLOCK:
      return SocketFault::WouldBlock;
    case WSAEINTR:
      return SocketFault::Interrupted;
    case WSAECONNABORTED:
    case WSAECONNRESET:  // a pending connection reset before accept
      return SocketFault::Aborted;
    case WSAEMFILE:
    case WSAENOBUFS:  // no memory left for another socket: Windows' way of running out
      return SocketFault::OutOfDescriptors;
    default:
      return SocketFault::Other;
  }
}

std::string socketErrorText(SystemErrorCode err) {
  // The failures a server meets, in the words Linux uses, so that a log reads alike on
  // both systems (and Wine has no texts for Winsock's codes); the code follows for a
  // search. Others take the system's message, in English where it has one.
  const char* text = nullptr;
  switch (err) {
    case WSAEADDRINUSE: text = "Address already in use"; break;
    case WSAEADDRNOTAVAIL: text = "Cannot assign requested address"; break;
    case WSAEACCES: text = "Permission denied"; break;
    case WSAEAFNOSUPPORT: text = "Address family not supported by protocol"; break;
    case WSAECONNABORTED: text = "Software caused connection abort"; break;
    case WSAECONNRESET: text = "Connection reset by peer"; break;
    case WSAEHOSTUNREACH: text = "No route to host"; break;
    case WSAEINVAL: text = "Invalid argument"; break;
    case WSAEMFILE: text = "Too many open files"; break;
    case WSAENETDOWN: text = "Network is down"; break;
    case WSAENOBUFS: text = "No buffer space available"; break;
    case WSAENOTCONN: text = "Transport endpoint is not connected"; break;
    case WSAESHUTDOWN: text = "Cannot send after transport endpoint shutdown"; break;
    case WSAETIMEDOUT: text = "Connection timed out"; break;
    default: break;
  }
  std::string message = text ? text : systemMessage(err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (message.empty()) message = systemMessage(err);
  if (message.empty()) message = "error";
  while (!message.empty() && message.back() == '.') message.pop_back();
  return message + " (" + std::to_string(err) + ")";
}

}  // namespace orvelo
