/*
 * Collects bytes in write order as pieces. Copied runs are appended to one string, and slices of
 * shared texts are held with their owner. buffers turns each piece into one buffer for a gathered
 * write.
 */
#include "http/outgoing_bytes.h"

namespace morva::server {

void OutgoingBytes::copy(std::string_view bytes) {
  if (bytes.empty()) return;
  // A shared piece in between starts a new copied run, so the order of the bytes is kept.
  if (pieces_.empty() || pieces_.back().owner || pieces_.back().end != copied_.size()) {
    pieces_.push_back({nullptr, {}, copied_.size(), copied_.size()});
  }
  copied_.append(bytes);
  pieces_.back().end = copied_.size();
  size_ += bytes.size();
}

void OutgoingBytes::share(const SharedText& owner, std::string_view slice) {
  if (slice.empty()) return;
  pieces_.push_back({owner, slice, 0, 0});
  size_ += slice.size();
}

void OutgoingBytes::add(const StreamFrame& frame) {
  copy(frame.head);
  if (frame.shared_text().size() < kSharedTextMin) {
    copy(frame.shared_text());
  } else {
    share(frame.shared, frame.shared_text());
  }
  copy(frame.tail);
}

std::vector<boost::asio::const_buffer> OutgoingBytes::buffers() const {
  std::vector<boost::asio::const_buffer> out;
  out.reserve(pieces_.size());
  for (const Piece& piece : pieces_) {
    // Copied pieces are kept as offsets and resolved only here, because appending may move
    // copied_'s storage.
    out.push_back(piece.owner ? boost::asio::buffer(piece.text)
                              : boost::asio::buffer(copied_.data() + piece.begin, piece.end - piece.begin));
  }
  return out;
}

}  // namespace morva::server
