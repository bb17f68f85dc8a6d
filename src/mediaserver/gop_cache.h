// What a reader that joins gets first: the latest metadata and codec
// records, and the current group of pictures from its key frame, so that it
// starts at a key frame at once. The cache is bounded by messages and by
// cost (see messageCost): a group that outgrows the bounds is dropped, and
// readers that join meanwhile wait for the next key frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mediaserver/chunk.h"
#include "mediaserver/media.h"
#include "mediaserver/out_queue.h"

namespace orvelo::mediaserver {

// One relayed message, chunked once; every reader queues the same bytes.
struct Packet {
  Bytes bytes;
  uint8_t type = 0;
  MediaRole role = MediaRole::Frame;
  bool metadata = false;
  uint32_t timestamp = 0;  // on the readers' timeline
  // How a reader's queue holds it.
  OutKind kind() const {
    if (metadata) return OutKind::Metadata;
    if (role != MediaRole::Config) return OutKind::Media;
    return type == kVideo ? OutKind::VideoConfig : OutKind::AudioConfig;
  }
};

class GopCache {
 public:
  GopCache(size_t maxMessages, size_t maxCost) : maxMessages_(maxMessages), maxCost_(maxCost) {}

  // Keeps what a joining reader needs of a message from the publisher;
  // returns the cost of the group when it outgrew the bounds and was
  // dropped, else 0.
  size_t add(const Packet& pk);
  void clear();

  // Everything, in the order a joining reader gets it: metadata, video and
  // audio codec records, then the group.
  template <class F>
  void forEach(F&& f) const {
    if (metadata_) f(metadata_, OutKind::Metadata);
    if (videoConfig_) f(videoConfig_, OutKind::VideoConfig);
    if (audioConfig_) f(audioConfig_, OutKind::AudioConfig);
    for (const Bytes& b : group_) f(b, OutKind::Media);
  }
  bool hasGroup() const { return !group_.empty(); }
  size_t messages() const { return group_.size() + !!metadata_ + !!videoConfig_ + !!audioConfig_; }
  size_t cost() const;

 private:
  size_t dropGroup();

  Bytes metadata_, videoConfig_, audioConfig_;
  std::vector<Bytes> group_;
  size_t groupCost_ = 0;
  size_t maxMessages_, maxCost_;
};

}  // namespace orvelo::mediaserver
