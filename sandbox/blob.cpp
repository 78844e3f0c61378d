/*
 * Three kinds of Blob behind shared pointers: bytes held in memory, bytes generated on demand from
 * a seed, and a spilled upload file that the blob deletes when it goes. BlobBuilder takes an
 * upload in pieces and keeps its first 64 KiB in head_. The rest stays in memory until
 * memory_limit would be passed, after which everything is written to a file in spill_dir; finish
 * returns a memory or file blob. Blob::sha256 reads any kind of blob in 1 MiB pieces and caches
 * the hex digest, and base64 encoding and decoding use the standard alphabet with padding.
 */
#include "blob.hpp"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <system_error>

namespace mirava::sandbox {
namespace {

constexpr std::size_t kHeadBytes = 64 * 1024;

class MemoryBlob final : public Blob {
 public:
  explicit MemoryBlob(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read(std::uint64_t offset, std::size_t length, std::string& out) const override {
    out.append(bytes_, static_cast<std::size_t>(offset), length);
  }

 private:
  std::string bytes_;
};

class PatternBlob final : public Blob {
 public:
  PatternBlob(std::uint64_t size, std::uint64_t seed) : size_(size), seed_(seed) {}
  std::uint64_t size() const override { return size_; }
  // Byte p of the blob is byte p % 8 (lowest first) of pattern_word(seed_ + p / 8), so any range
  // can be produced without the bytes before it. For offset 5 and length 10, the first step writes
  // bytes 5 to 7 of word 0, the loop writes no whole word, and the tail writes bytes 0 to 6 of
  // word 1.
  void read(std::uint64_t offset, std::size_t length, std::string& out) const override {
    const std::size_t start = out.size();
    out.resize(start + length);
    char* dst = out.data() + start;
    std::uint64_t pos = offset;
    const std::uint64_t end = offset + length;
    auto put_bytes = [&](std::uint64_t word, unsigned from, unsigned to) {
      for (unsigned b = from; b < to; ++b) {
        *dst++ = static_cast<char>((word >> (8 * b)) & 0xFF);
      }
    };
    if (pos % 8 != 0) {  // the rest of a word begun before `offset`
      const unsigned first = static_cast<unsigned>(pos % 8);
      const unsigned last = static_cast<unsigned>(std::min<std::uint64_t>(8, first + (end - pos)));
      put_bytes(pattern_word(seed_ + pos / 8), first, last);
      pos += last - first;
    }
    for (; pos + 8 <= end; pos += 8) {
      put_bytes(pattern_word(seed_ + pos / 8), 0, 8);
    }
    if (pos < end) {
      put_bytes(pattern_word(seed_ + pos / 8), 0, static_cast<unsigned>(end - pos));
    }
  }

 private:
  std::uint64_t size_;
  std::uint64_t seed_;
};

class FileBlob final : public Blob {
 public:
  FileBlob(std::filesystem::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  ~FileBlob() override {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::uint64_t size() const override { return size_; }
  void read(std::uint64_t offset, std::size_t length, std::string& out) const override {
    // A stream per read keeps concurrent downloads of one file independent of each other.
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    const std::size_t start = out.size();
    out.resize(start + length);
    in.read(out.data() + start, static_cast<std::streamsize>(length));
    // A short read means the file on disk is smaller than the size_ recorded at finish.
    if (static_cast<std::size_t>(in.gcount()) != length) {
      throw std::runtime_error("stored file " + path_.string() + " is shorter than recorded");
    }
  }

 private:
  std::filesystem::path path_;
  std::uint64_t size_;
};

std::atomic<std::uint64_t> spill_counter{0};

}  // namespace

std::string Blob::bytes() const {
  std::string out;
  read(0, static_cast<std::size_t>(size()), out);
  return out;
}

const std::string& Blob::sha256() const {
  // call_once computes the digest on the first call only, even when callers race, and later calls
  // return the cached lowercase hex string.
  std::call_once(sha256_once_, [this] {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    constexpr std::size_t kPiece = 1 << 20;
    std::string piece;
    // Reading in 1 MiB pieces means a spilled or generated blob is never held whole in memory
    // here.
    for (std::uint64_t offset = 0; offset < size(); offset += kPiece) {
      piece.clear();
      read(offset, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size() - offset)),
           piece);
      EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_length);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < digest_length; ++i) {
      sha256_ += kHex[digest[i] >> 4];
      sha256_ += kHex[digest[i] & 0xF];
    }
  });
  return sha256_;
}

BlobPtr memory_blob(std::string bytes) {
  return std::make_shared<MemoryBlob>(std::move(bytes));
}

BlobPtr pattern_blob(std::uint64_t size, std::uint64_t seed) {
  return std::make_shared<PatternBlob>(size, seed);
}

std::uint64_t pattern_word(std::uint64_t x) {
  // Each step can be inverted (an add, an xor with a right shift, a multiply by an odd constant),
  // so distinct word numbers always give distinct words.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t pattern_seed(std::string_view submission_uuid, std::string_view filename) {
  // Hashes the uuid, a "/" and the filename byte by byte, xor then multiply, so one attachment
  // always gets the same seed; the "/" keeps ("ab", "c") apart from ("a", "bc").
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&hash](std::string_view text) {
    for (unsigned char c : text) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
  };
  feed(submission_uuid);
  feed("/");
  feed(filename);
  return hash;
}

BlobBuilder::BlobBuilder(std::filesystem::path spill_dir, std::size_t memory_limit)
    : spill_dir_(std::move(spill_dir)), memory_limit_(memory_limit) {}

// A builder dropped before finish removes its partial spill file; after finish spill_ is null and
// the file belongs to the FileBlob.
BlobBuilder::~BlobBuilder() {
  if (spill_) {
    spill_.reset();
    std::error_code ignored;
    std::filesystem::remove(spill_path_, ignored);
  }
}

void BlobBuilder::append(const char* data, std::size_t length) {
  // head_ keeps at most the first 64 KiB of the upload, whether or not it spills: with 60 KiB
  // already held, a 10 KiB piece adds only its first 4 KiB.
  if (head_.size() < kHeadBytes) {
    head_.append(data, std::min(length, kHeadBytes - head_.size()));
  }
  size_ += length;
  // The first append that would take memory_ past memory_limit_ opens a spill file, writes what
  // memory held and releases that memory; every later piece goes to the file. The shared counter
  // gives each spill file in the process its own name.
  if (!spill_ && memory_.size() + length > memory_limit_) {
    spill_path_ = spill_dir_ / ("upload-" + std::to_string(spill_counter++) + ".bin");
    spill_ = std::make_unique<std::ofstream>(spill_path_, std::ios::binary | std::ios::trunc);
    if (!*spill_) {
      throw std::runtime_error("cannot write " + spill_path_.string());
    }
    spill_->write(memory_.data(), static_cast<std::streamsize>(memory_.size()));
    memory_.clear();
    memory_.shrink_to_fit();
  }
  if (spill_) {
    spill_->write(data, static_cast<std::streamsize>(length));
  } else {
    memory_.append(data, length);
  }
}

BlobPtr BlobBuilder::finish() {
  if (!spill_) {
    return memory_blob(std::move(memory_));
  }
  // close flushes the file; if the stream is in a failed state afterwards, some write failed and
  // finish throws.
  spill_->close();
  if (!*spill_) {
    throw std::runtime_error("cannot write " + spill_path_.string());
  }
  spill_.reset();
  auto blob = std::make_shared<FileBlob>(spill_path_, size_);
  spill_path_.clear();
  return blob;
}

std::string sha256_hex(std::string_view bytes) {
  return memory_blob(std::string(bytes))->sha256();
}

// Packs each three bytes into 24 bits and emits four 6-bit digits; one or two leftover bytes give
// two or three digits followed by "==" or "=". For example "Ma" is 0x4D6100, whose digits 19, 22
// and 4 give "TWE=".
std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Accepts only text whose length is a multiple of 4, with "=" allowed only in the third and fourth
// places of the last group and nothing but "=" after it; empty text decodes to an empty string.
// "TWE=" gives "Ma", while "TW=E" and "T===" give nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
    return -1;
  };
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++padding;
      } else if (padding > 0 || (v[j] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    // Each "=" drops one trailing byte of its group: one padding character leaves two bytes and
    // two leave one.
    if (padding < 2)
      out += static_cast<char>((n >> 8) & 0xFF);
    if (padding < 1)
      out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace mirava::sandbox
