// A long list of texts packed side by side, in memory mapped for the list alone: a document's 100 000 rule
// lines are two mappings instead of 100 000 small blocks interleaved with whatever else the reading thread
// allocates, and freeing the list gives its pages back to the system at once, whatever the C library would keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::structure {

class TextList {
 public:
  TextList() = default;
  TextList(const TextList& other);
  TextList(TextList&& other) noexcept;
  TextList& operator=(TextList other) noexcept;
  ~TextList();

  void Append(std::string_view text);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](size_t i) const {
    const uint64_t* ends = reinterpret_cast<const uint64_t*>(ends_.data);
    const uint64_t from = i ? ends[i - 1] : 0;
    return {text_.data + from, static_cast<size_t>(ends[i] - from)};
  }

  friend void swap(TextList& a, TextList& b) noexcept;
  friend bool operator==(const TextList& a, const TextList& b);

 private:
  // Bytes in an anonymous mapping of their own, grown by remapping.
  struct mapped {
    char* data = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    void append(const void* bytes, size_t n);
    void release();
  };
  mapped text_;
  mapped ends_;  // uint64_t end of each text
  size_t count_ = 0;
};

}  // namespace korvel::structure
