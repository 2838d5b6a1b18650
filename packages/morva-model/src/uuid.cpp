#include "morva/model/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace morva {

namespace {

void fill_secure_random(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::getrandom(data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source unavailable");
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
}

// Random bytes drawn ahead, per thread: a system call per identifier cost a
// tenth of a batch's ingest, which makes one per finding (`bench/serve.sh`).
// 16 identifiers a draw.
constexpr std::size_t kRandomPoolBytes = 256;

// Counts the forks: a child must not hand out the bytes its parent drew
// ahead, or both would make the same identifiers.
std::atomic<unsigned> fork_count{0};

struct RandomPool {
  std::array<std::uint8_t, kRandomPoolBytes> bytes{};
  std::size_t used = kRandomPoolBytes;
  unsigned forks = 0;

  void take(std::uint8_t* out, std::size_t size) {
    static std::once_flag watching;
    std::call_once(watching, [] { ::pthread_atfork(nullptr, nullptr, [] { fork_count.fetch_add(1); }); });
    const unsigned now = fork_count.load();
    if (forks != now || kRandomPoolBytes - used < size) {
      fill_secure_random(bytes.data(), bytes.size());
      used = 0;
      forks = now;
    }
    std::memcpy(out, bytes.data() + used, size);
    // Handed out once: the bytes are wiped as they go.
    std::memset(bytes.data() + used, 0, size);
    used += size;
  }
};

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

Uuid Uuid::new_v4() {
  thread_local RandomPool pool;
  Uuid id;
  pool.take(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string Uuid::to_simple() const {
  std::string text;
  text.reserve(32);
  for (std::uint8_t byte : bytes) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0f];
  }
  return text;
}

std::string Uuid::to_string() const {
  std::string simple = to_simple();
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < simple.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += simple[i];
  }
  return text;
}

}  // namespace morva
