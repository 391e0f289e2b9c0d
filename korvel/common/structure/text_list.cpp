/*
 * Packs texts end to end in one anonymous mapping and keeps the end offset of each in a second.
 * Append writes the bytes, then the end, then raises the count. Destruction unmaps both.
 */
#include "korvel/common/structure/text_list.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

namespace korvel::structure {

void TextList::mapped::append(const void* bytes, size_t n) {
  if (used + n > capacity) {
    // Capacity doubles from 64 KiB: with 65536 bytes full, one more asks for 131072.
    size_t want = capacity ? capacity : size_t{64} << 10;
    while (want < used + n) want *= 2;
    // The mapping may move, so a view taken before an Append may dangle after it.
    void* p = data ? ::mremap(data, capacity, want, MREMAP_MAYMOVE)
                   : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data = static_cast<char*>(p);
    capacity = want;
  }
  if (n) std::memcpy(data + used, bytes, n);
  used += n;
}

void TextList::mapped::release() {
  if (data) ::munmap(data, capacity);
  data = nullptr;
  used = capacity = 0;
}

TextList::TextList(const TextList& other) {
  for (size_t i = 0; i < other.size(); ++i) Append(other[i]);
}

TextList::TextList(TextList&& other) noexcept { swap(*this, other); }

TextList& TextList::operator=(TextList other) noexcept {
  // The by-value parameter now holds the old mappings and unmaps them when it is destroyed.
  swap(*this, other);
  return *this;
}

TextList::~TextList() {
  text_.release();
  ends_.release();
}

void TextList::Append(std::string_view text) {
  text_.append(text.data(), text.size());
  const uint64_t end = text_.used;
  ends_.append(&end, sizeof end);
  ++count_;
}

void swap(TextList& a, TextList& b) noexcept {
  std::swap(a.text_, b.text_);
  std::swap(a.ends_, b.ends_);
  std::swap(a.count_, b.count_);
}

bool operator==(const TextList& a, const TextList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace korvel::structure
