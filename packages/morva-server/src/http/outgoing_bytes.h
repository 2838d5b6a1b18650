// Bytes a connection is about to write, in order: runs it copied (framing,
// and small frames together, so that many go out in one system call) and
// slices of shared texts, written from the text itself. One event's text
// sent to a thousand subscribers is so held once, not once per connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "http/http_message.h"

namespace morva::server {

// A shared text shorter than this is copied beside its framing: copying it
// costs less than sending it as a piece of its own.
inline constexpr std::size_t kSharedTextMin = 16 * 1024;

class OutgoingBytes {
 public:
  void copy(std::string_view bytes);
  // `slice` lies in `*owner`, which is held until these bytes are dropped.
  void share(const SharedText& owner, std::string_view slice);
  // The frame's bytes, its shared text copied only when it is small.
  void add(const StreamFrame& frame);

  // Empty again, keeping the room of its copied bytes for the next ones.
  void clear() {
    copied_.clear();
    pieces_.clear();
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Valid while these bytes live and nothing is added.
  std::vector<boost::asio::const_buffer> buffers() const;

 private:
  struct Piece {
    SharedText owner;       // null: the bytes lie in copied_
    std::string_view text;  // a slice of *owner
    std::size_t begin = 0;  // else copied_[begin, end)
    std::size_t end = 0;
  };
  std::string copied_;
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

}  // namespace morva::server
