/*
 * Holds the latest records and a group that only a key frame can open; add() updates them and then
 * checks both bounds.
 */
#include "mediaserver/gop_cache.h"

namespace orvelo::mediaserver {

size_t GopCache::add(const Packet& pk) {
  switch (pk.kind()) {
    case OutKind::Metadata:
      metadata_ = pk.bytes;
      break;
    case OutKind::VideoConfig:
      videoConfig_ = pk.bytes;
      break;
    case OutKind::AudioConfig:
      audioConfig_ = pk.bytes;
      break;
    default:
      // A key frame replaces the group; without one open, other media is skipped.
      if (pk.type == kVideo && pk.role == MediaRole::KeyFrame) {
        dropGroup();
      } else if ((pk.type != kVideo && pk.type != kAudio) || group_.empty()) {
        return 0;
      }
      group_.push_back(pk.bytes);
      groupCost_ += messageCost(*pk.bytes);
  }
  // Dropping the group keeps the records, and the empty group then refuses media until the next
  // key frame.
  return messages() > maxMessages_ || cost() > maxCost_ ? dropGroup() : 0;
}

void GopCache::clear() {
  metadata_ = videoConfig_ = audioConfig_ = nullptr;
  dropGroup();
}

size_t GopCache::cost() const {
  size_t c = groupCost_;
  for (const Bytes* b : {&metadata_, &videoConfig_, &audioConfig_}) {
    if (*b) c += messageCost(**b);
  }
  return c;
}

size_t GopCache::dropGroup() {
  size_t dropped = groupCost_;
  group_.clear();
  groupCost_ = 0;
  return dropped;
}

}  // namespace orvelo::mediaserver
