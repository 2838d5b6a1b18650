#include "ingest/batch_answer_spill.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/write_all.h"
#include "http/answer_body.h"

namespace morva::server {

struct BatchAnswerSpill::File {
  explicit File(int descriptor) : fd(descriptor) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { ::close(fd); }
  const int fd;
};

namespace {

// A file of its own that no other process can open and that goes with its
// last descriptor, however the process ends: -1 when none can be made.
int open_unlinked_file() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return -1;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: named for the moment it takes.
  std::string name = (folder / "morva-answer-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

std::uint64_t round_up(std::uint64_t bytes, std::uint64_t step) { return (bytes + step - 1) / step * step; }

// What the transport pulls of a spilled answer: its head, the file, the rest.
struct Sending {
  std::string head;
  std::shared_ptr<void> file_owner;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::string rest;
  std::optional<AnswerLease> disk;  // the file's room, until it is read
  std::shared_ptr<std::atomic<bool>> cut = std::make_shared<std::atomic<bool>>(false);

  bool next(std::string& out) {
    out = std::exchange(head, std::string());
    while (offset < size && out.size() < kAnswerFrameBytes) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kAnswerFrameBytes - out.size()));
      const std::size_t at = out.size();
      out.resize(at + want);
      const ssize_t got = ::pread(fd, out.data() + at, want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) {
        out.resize(at);
        continue;
      }
      if (got <= 0) {
        // Emptied as it gave way, or unreadable: it cannot end whole.
        cut->store(true, std::memory_order_release);
        out.clear();
        return true;
      }
      out.resize(at + static_cast<std::size_t>(got));
      offset += static_cast<std::uint64_t>(got);
    }
    if (offset < size) return true;
    // The file is read: its disk goes back now, not once the client took it.
    disk.reset();
    file_owner.reset();
    out += rest;
    rest = std::string();
    return false;
  }
};

}  // namespace

BatchAnswerSpill::BatchAnswerSpill(std::size_t held_bytes, std::shared_ptr<AnswerBudget> disk)
    : held_bytes_(held_bytes), disk_(std::move(disk)) {}

BatchAnswerSpill::~BatchAnswerSpill() {
  if (disk_ && taken_ > 0) disk_->give_back(taken_);
}

void BatchAnswerSpill::settle(std::string& text) {
  // Spilled, it gathers a frame's worth before writing it.
  if (spilled() ? text.size() < kAnswerFrameBytes : text.size() <= held_bytes_) return;
  write(text);
  // What grew to past the held bytes is not kept for frames a fraction of
  // its size.
  if (text.capacity() > 2 * kAnswerFrameBytes) {
    text = std::string();
  } else {
    text.clear();
  }
}

void BatchAnswerSpill::write(std::string_view text) {
  if (lost_ || text.empty()) return;
  if (!file_) {
    const int fd = open_unlinked_file();
    if (fd < 0) return lose();
    file_ = std::make_shared<File>(fd);
  }
  const std::uint64_t needed = size_ + text.size();
  if (disk_ && needed > taken_) {
    const std::uint64_t more = round_up(needed - taken_, kBatchAnswerSpillStep);
    if (!disk_->take_making_room(more)) return lose();
    taken_ += more;
  }
  if (!write_all(file_->fd, text)) return lose();
  size_ += text.size();
}

void BatchAnswerSpill::lose() {
  lost_ = true;
  file_.reset();
  size_ = 0;
  if (disk_) disk_->give_back(std::exchange(taken_, 0));
}

HttpResponse BatchAnswerSpill::answer(std::string head, std::string rest) {
  auto sending = std::make_shared<Sending>();
  if (lost_) {
    sending->cut->store(true);
    return streamed_json_response(make_written_body([](std::string&) { return true; }, 0, sending->cut),
                                  std::nullopt);
  }
  const std::size_t length = head.size() + size_ + rest.size();
  const std::size_t built = head.size() + rest.size() + kAnswerFrameBytes;
  sending->head = std::move(head);
  sending->rest = std::move(rest);
  sending->fd = file_ ? file_->fd : -1;
  sending->size = size_;
  std::weak_ptr<File> file = file_;
  sending->file_owner = std::move(file_);
  auto body = make_written_body([sending](std::string& out) { return sending->next(out); }, built, sending->cut);
  if (disk_ && taken_ > 0) {
    // Given way: cut, and its disk given back at once, however long its
    // transport still holds it.
    auto end = [cut = sending->cut, file] {
      cut->store(true, std::memory_order_release);
      if (auto open = file.lock()) (void)::ftruncate(open->fd, 0);
    };
    sending->disk.emplace(nullptr, disk_, std::exchange(taken_, 0), AnswerHolder{body->progress(), std::move(end)});
  }
  return streamed_json_response(std::move(body), length);
}

}  // namespace morva::server
