// The event queue's storage: an unbounded double-ended queue of whole records
// in one ring that doubles when full, so that queuing allocates nothing while
// the queue stays within the size it has reached. Not thread-safe: the core
// guards it with queueMutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>

namespace hv::core {

template <typename T>
class RecordRing {
  static_assert(std::is_trivially_copyable_v<T> && std::is_nothrow_default_constructible_v<T>,
                "records are moved between slots by plain copies");

public:
  // A ring within this many slots keeps its storage for good. One that grew
  // past it for a burst keeps the room while bursts go on (regrowing costs
  // fresh pages each time) and gives it back once it empties after a full
  // turn of records that never needed more than this, or when trim() is
  // called on an empty ring: a burst (a lagging consumer) does not pin its
  // peak for good.
  static constexpr std::size_t kKeptCapacity = 1024;
  static constexpr std::size_t kFirstCapacity = 16;

  template <bool Const>
  class Iter {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;

    Iter() = default;
    Iter(pointer slots, std::size_t mask, std::size_t pos) : slots_(slots), mask_(mask), pos_(pos) {}
    operator Iter<true>() const { return {slots_, mask_, pos_}; }

    reference operator*() const { return slots_[pos_ & mask_]; }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      ++pos_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++pos_;
      return old;
    }
    bool operator==(const Iter& other) const { return pos_ == other.pos_; }

  private:
    pointer slots_ = nullptr;
    std::size_t mask_ = 0;
    std::size_t pos_ = 0;  // position from the ring's first slot, unwrapped
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  RecordRing() = default;
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;
  ~RecordRing() { release(); }

  bool empty() const noexcept { return count_ == 0; }
  // Whether the ring looked empty at its last change; may be read without the
  // lock that guards the ring, as a hint for a reader polling for records.
  bool looksEmpty() const noexcept { return published_.load(std::memory_order_relaxed) == 0; }
  std::size_t size() const noexcept { return count_; }
  std::size_t capacity() const noexcept { return capacity_; }

  T& front() noexcept { return slots_[head_]; }
  const T& front() const noexcept { return slots_[head_]; }
  T& back() noexcept { return slots_[(head_ + count_ - 1) & (capacity_ - 1)]; }
  const T& back() const noexcept { return slots_[(head_ + count_ - 1) & (capacity_ - 1)]; }

  // Strong guarantee: when growing fails (std::bad_alloc) the ring is as it was.
  void push_back(const T& value) {
    if (count_ == capacity_) grow();
    slots_[(head_ + count_) & (capacity_ - 1)] = value;
    ++count_;
    published_.store(count_, std::memory_order_relaxed);
    quietPushes_ = count_ > kKeptCapacity ? 0 : quietPushes_ + 1;
  }

  void pop_front() noexcept {
    head_ = (head_ + 1) & (capacity_ - 1);
    published_.store(--count_, std::memory_order_relaxed);
    if (count_ == 0) emptied();
  }

  void clear() noexcept {
    count_ = 0;
    published_.store(0, std::memory_order_relaxed);
    emptied();
  }

  // Gives back storage beyond the kept size now if the ring is empty (an idle
  // queue); true when something was given back.
  bool trim() noexcept {
    if (count_ != 0 || capacity_ <= kKeptCapacity) return false;
    release();
    capacity_ = 0;
    head_ = 0;
    return true;
  }

  iterator begin() noexcept { return {slots_, capacity_ - 1, head_}; }
  iterator end() noexcept { return {slots_, capacity_ - 1, head_ + count_}; }
  const_iterator begin() const noexcept { return {slots_, capacity_ - 1, head_}; }
  const_iterator end() const noexcept { return {slots_, capacity_ - 1, head_ + count_}; }

private:
  // Storage through the plain allocator, as the standard containers take it
  // (records are trivially copyable: no construction needed).
  void grow() {
    const std::size_t larger = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    T* fresh = std::allocator<T>().allocate(larger);
    // Unwrapped into the new storage: the oldest record goes first.
    for (std::size_t i = 0; i < count_; ++i) fresh[i] = slots_[(head_ + i) & (capacity_ - 1)];
    release();
    slots_ = fresh;
    capacity_ = larger;
    head_ = 0;
  }

  void release() noexcept {
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = nullptr;
  }

  void emptied() noexcept {
    head_ = 0;
    if (quietPushes_ >= capacity_) trim();
  }

  // Invariant: capacity_ is 0 or a power of two, and count_ <= capacity_.
  T* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<std::size_t> published_{0};  // count_ as of the last change
  // Records pushed in a row that found at most kKeptCapacity queued.
  std::size_t quietPushes_ = 0;
};

}  // namespace hv::core
