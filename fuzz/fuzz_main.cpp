// A stand-in for libFuzzer's driver where clang's is not available: feeds
// every seed, then a bounded number of random mutations of them, to
// LLVMFuzzerTestOneInput. Deterministic for a given --seed.
//
//   <driver> [--runs N] [--seed S] [--max-len L] [seed files or folders...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Seeds and dictionary words each driver supplies.
std::vector<std::string> fuzz_seeds();
std::vector<std::string> fuzz_words();

namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string mutate(std::string data, const std::vector<std::string>& corpus, const std::vector<std::string>& words,
                   std::mt19937_64& random, std::size_t max_len) {
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t(0) : std::size_t(random() % n); };
  int steps = 1 + static_cast<int>(random() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (random() % 9) {
      case 0:  // flip a bit
        if (!data.empty()) data[pick(data.size())] ^= static_cast<char>(1u << (random() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!data.empty()) {
          static const char kBytes[] = {'\0', '\r', '\n', '%', '/', '?', '&', '=', '"', '\\', '[', '{',
                                        ':',  ' ',  '\x80', '\xff', '\xc3', '\xed', '0', '9', 'f', ';'};
          data[pick(data.size())] = kBytes[pick(sizeof kBytes)];
        }
        break;
      case 2:  // erase a run
        if (!data.empty()) {
          std::size_t at = pick(data.size());
          data.erase(at, 1 + pick(std::min<std::size_t>(16, data.size() - at)));
        }
        break;
      case 3:  // insert a dictionary word
      case 4:
        if (!words.empty()) data.insert(pick(data.size() + 1), words[pick(words.size())]);
        break;
      case 5: {  // duplicate a run
        if (data.empty()) break;
        std::size_t at = pick(data.size());
        std::size_t len = 1 + pick(std::min<std::size_t>(64, data.size() - at));
        std::string run = data.substr(at, len);
        int times = 1 + static_cast<int>(random() % 8);
        for (int t = 0; t < times; ++t) data.insert(pick(data.size() + 1), run);
        break;
      }
      case 6: {  // splice with another input
        const std::string& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        std::size_t from = pick(other.size());
        data = data.substr(0, pick(data.size() + 1)) + other.substr(from);
        break;
      }
      case 7:  // random byte
        data.insert(pick(data.size() + 1), 1, static_cast<char>(random()));
        break;
      case 8:  // truncate
        if (!data.empty()) data.resize(pick(data.size()));
        break;
    }
  }
  if (data.size() > max_len) data.resize(max_len);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 10000;
  std::uint64_t seed = 1;
  std::size_t max_len = 64 * 1024;
  std::vector<std::string> corpus = fuzz_seeds();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--max-len" && i + 1 < argc) {
      max_len = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) corpus.push_back(read_whole(entry.path()));
    } else {
      corpus.push_back(read_whole(arg));
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  const std::vector<std::string> words = fuzz_words();
  for (const std::string& input : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  std::mt19937_64 random(seed);
  for (std::uint64_t run = 0; run < runs; ++run) {
    std::string input = mutate(corpus[random() % corpus.size()], corpus, words, random, max_len);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    // Inputs that survived join the pool now and then, so mutations build on
    // each other.
    if (random() % 16 == 0 && corpus.size() < 4096) corpus.push_back(std::move(input));
    if ((run + 1) % 1000 == 0) std::fprintf(stderr, "%llu runs\n", static_cast<unsigned long long>(run + 1));
  }
  std::fprintf(stderr, "done: %llu runs over %zu seeds\n", static_cast<unsigned long long>(runs),
               fuzz_seeds().size());
  return 0;
}
