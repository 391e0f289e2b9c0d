// Records kept by packet number in a ring: a lookup is index arithmetic from the first packet, and numbers skipped
// between two records hold absent slots.
#pragma once

#include <cstdint>

#include "korvel/transport/tuic/congestion_v2/ringbuffer.h"

namespace korvel::tuic::congestion_v2 {

template <class T>
class packetNumberIndexedQueue {
 public:
  explicit packetNumberIndexedQueue(size_t slots = 256) { entries_.Init(slots); }

  // False for -1 and for a number not above the last one.
  bool Emplace(int64_t packetNumber, const T& entry) {
    if (packetNumber == -1) return false;
    if (numberOfPresentEntries_ == 0) {
      entries_.PushBack(entryWrapper{true, entry});
      numberOfPresentEntries_ = 1;
      firstPacket_ = packetNumber;
      return true;
    }
    if (packetNumber <= LastPacket()) return false;
    int64_t gap = packetNumber - firstPacket_ - int64_t(entries_.Len());
    for (int64_t i = 0; i < gap; ++i) entries_.PushBack(entryWrapper{});
    entries_.PushBack(entryWrapper{true, entry});
    ++numberOfPresentEntries_;
    return true;
  }

  T* GetEntry(int64_t packetNumber) {
    entryWrapper* w = wrapper(packetNumber);
    return w && w->present ? &w->entry : nullptr;
  }

  // Hands the record to visit (when given) before it goes; false when there was none.
  template <class Visitor>
  bool Remove(int64_t packetNumber, Visitor&& visit) {
    entryWrapper* w = wrapper(packetNumber);
    if (!w || !w->present) return false;
    visit(w->entry);
    w->present = false;
    --numberOfPresentEntries_;
    if (packetNumber == firstPacket_) cleanup();
    return true;
  }
  bool Remove(int64_t packetNumber) {
    return Remove(packetNumber, [](T&) {});
  }

  // Drops every slot below packetNumber.
  void RemoveUpTo(int64_t packetNumber) {
    while (!entries_.Empty() && firstPacket_ != -1 && firstPacket_ < packetNumber) {
      if (entries_.Front().present) --numberOfPresentEntries_;
      entries_.PopFront();
      ++firstPacket_;
    }
    cleanup();
  }

  uint64_t NumberOfPresentEntries() const { return numberOfPresentEntries_; }
  bool IsEmpty() const { return numberOfPresentEntries_ == 0; }
  size_t EntrySlotsUsed() const { return entries_.Len(); }
  size_t Slots() const { return entries_.Slots(); }
  int64_t FirstPacket() const { return firstPacket_; }
  int64_t LastPacket() const {
    if (entries_.Empty()) return -1;
    return firstPacket_ + int64_t(entries_.Len()) - 1;
  }

 private:
  struct entryWrapper {
    bool present = false;
    T entry{};
  };
  entryWrapper* wrapper(int64_t packetNumber) {
    if (packetNumber == -1 || numberOfPresentEntries_ == 0 || packetNumber < firstPacket_) return nullptr;
    uint64_t offset = uint64_t(packetNumber - firstPacket_);
    if (offset >= entries_.Len()) return nullptr;
    return &entries_.Offset(offset);
  }
  void cleanup() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++firstPacket_;
    }
    if (entries_.Empty()) firstPacket_ = -1;
  }
  RingBuffer<entryWrapper> entries_;
  uint64_t numberOfPresentEntries_ = 0;
  int64_t firstPacket_ = -1;
};

}  // namespace korvel::tuic::congestion_v2
