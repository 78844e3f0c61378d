#pragma once
// chunker: the consecutive slices of a list beginning at 0, size, 2 x size..., each of at
// most `size` elements, produced lazily in order. An empty list yields nothing.
//
// The slices are views into the list (no element is copied), so the list must outlive the
// iteration; handing chunker a temporary is refused at compile time for that reason.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>

namespace mirava {

template <class T>
class Chunks {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::span<const T>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    iterator() = default;
    iterator(std::span<const T> seq, std::size_t size, std::size_t start)
        : seq_(seq), size_(size), start_(start) {}

    value_type operator*() const {
      return seq_.subspan(start_, std::min(size_, seq_.size() - start_));
    }

    iterator& operator++() {
      start_ += std::min(size_, seq_.size() - start_);
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }

    friend bool operator==(const iterator& a, const iterator& b) { return a.start_ == b.start_; }

   private:
    std::span<const T> seq_;
    std::size_t size_ = 1;
    std::size_t start_ = 0;
  };

  Chunks(std::span<const T> seq, std::size_t size) : seq_(seq), size_(size) {}

  iterator begin() const { return iterator(seq_, size_, 0); }
  iterator end() const { return iterator(seq_, size_, seq_.size()); }
  // How many slices the iteration yields.
  std::size_t size() const { return (seq_.size() + size_ - 1) / size_; }
  bool empty() const { return seq_.empty(); }

 private:
  std::span<const T> seq_;
  std::size_t size_;
};

template <std::ranges::contiguous_range R>
requires std::ranges::sized_range<R> Chunks<std::ranges::range_value_t<R>> chunker(const R& seq,
                                                                                   long long size) {
  if (size < 1) {
    throw std::invalid_argument("chunk size must be at least 1, not " + std::to_string(size));
  }
  return Chunks<std::ranges::range_value_t<R>>(std::span<const std::ranges::range_value_t<R>>(
                                                   std::ranges::data(seq), std::ranges::size(seq)),
                                               static_cast<std::size_t>(size));
}

// The slices would point into a list that no longer exists.
template <std::ranges::contiguous_range R>
void chunker(const R&& seq, long long size) = delete;

}  // namespace mirava
