// Immutable byte contents of stored files: attachments and form media.
//
// Attachments can be far larger than memory should hold (a 1 GiB generated file, or a large file a
// client uploads), so every body is read through `Blob::read` in pieces and only small ones live
// in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mirava::sandbox {

class Blob {
 public:
  virtual ~Blob() = default;
  virtual std::uint64_t size() const = 0;
  // Appends the bytes [offset, offset + length) to `out`; the range must lie inside the blob.
  virtual void read(std::uint64_t offset, std::size_t length, std::string& out) const = 0;
  // The whole contents; only for blobs known to be small.
  std::string bytes() const;
  // Lower-case hex SHA-256 of the contents, computed once on first use.
  const std::string& sha256() const;

 private:
  mutable std::once_flag sha256_once_;
  mutable std::string sha256_;
};

using BlobPtr = std::shared_ptr<const Blob>;

BlobPtr memory_blob(std::string bytes);

// Deterministic contents generated on demand: 8-byte little-endian word k of the file is
// `pattern_word(seed + k)`. Nothing is held in memory whatever the size.
BlobPtr pattern_blob(std::uint64_t size, std::uint64_t seed);
std::uint64_t pattern_word(std::uint64_t x);
// Seed of a generated attachment: FNV-1a (64 bit) over "{_uuid}/{filename}".
std::uint64_t pattern_seed(std::string_view submission_uuid, std::string_view filename);

// Collects streamed bytes; past `memory_limit` bytes they move to a file in `spill_dir`, which the
// resulting blob deletes when the last reference goes.
class BlobBuilder {
 public:
  BlobBuilder(std::filesystem::path spill_dir, std::size_t memory_limit = 8u << 20);
  ~BlobBuilder();
  BlobBuilder(const BlobBuilder&) = delete;
  BlobBuilder& operator=(const BlobBuilder&) = delete;
  BlobBuilder(BlobBuilder&&) = default;
  BlobBuilder& operator=(BlobBuilder&&) = default;

  void append(const char* data, std::size_t length);
  std::uint64_t size() const { return size_; }
  // The first bytes received, for logs.
  const std::string& head() const { return head_; }
  BlobPtr finish();

 private:
  std::filesystem::path spill_dir_;
  std::size_t memory_limit_;
  std::string memory_;
  std::string head_;
  std::filesystem::path spill_path_;
  std::unique_ptr<std::ofstream> spill_;
  std::uint64_t size_ = 0;
};

std::string sha256_hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// Strict RFC 4648 decoding (standard alphabet, padding required); nullopt when malformed.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace mirava::sandbox
