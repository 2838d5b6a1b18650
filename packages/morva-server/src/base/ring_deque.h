// A double-ended queue in one ring of slots, for lists that take new items at
// the back and drop the oldest at the front. Dropping the oldest moves no
// other item, so a capped list holding its cap (push one, drop one) costs the
// same at any length; the slots move only when the ring grows past a power of
// two, and a list that stays at its cap never grows again. An empty ring holds
// no heap, made, moved or copied: it takes its slots with its first item, so
// the many lists that stay empty cost their few words alone.
//
// Positions count from the oldest item (0) to the newest (size() - 1), and
// iteration runs oldest first. Iterators and references stay valid until the
// item is dropped or the ring grows. No lock: the owner guards it.
#pragma once

#include <cassert>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace morva::server {

// A random-access iterator over anything indexed by position: `Owner` has
// `operator[](std::size_t)` giving `Reference`.
template <class Owner, class Reference>
class PositionIterator {
 public:
  using iterator_concept = std::random_access_iterator_tag;
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::remove_cvref_t<Reference>;
  using difference_type = std::ptrdiff_t;
  using pointer = std::add_pointer_t<Reference>;
  using reference = Reference;

  PositionIterator() = default;
  PositionIterator(Owner* owner, std::size_t position) : owner_(owner), position_(position) {}

  reference operator*() const { return (*owner_)[position_]; }
  pointer operator->() const { return std::addressof(**this); }
  reference operator[](difference_type n) const { return (*owner_)[position_ + static_cast<std::size_t>(n)]; }

  PositionIterator& operator++() { ++position_; return *this; }
  PositionIterator operator++(int) { auto before = *this; ++position_; return before; }
  PositionIterator& operator--() { --position_; return *this; }
  PositionIterator operator--(int) { auto before = *this; --position_; return before; }
  PositionIterator& operator+=(difference_type n) { position_ += static_cast<std::size_t>(n); return *this; }
  PositionIterator& operator-=(difference_type n) { position_ -= static_cast<std::size_t>(n); return *this; }
  friend PositionIterator operator+(PositionIterator it, difference_type n) { return it += n; }
  friend PositionIterator operator+(difference_type n, PositionIterator it) { return it += n; }
  friend PositionIterator operator-(PositionIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const PositionIterator& a, const PositionIterator& b) {
    return static_cast<difference_type>(a.position_) - static_cast<difference_type>(b.position_);
  }
  friend bool operator==(const PositionIterator& a, const PositionIterator& b) { return a.position_ == b.position_; }
  friend std::strong_ordering operator<=>(const PositionIterator& a, const PositionIterator& b) {
    return a.position_ <=> b.position_;
  }

 private:
  Owner* owner_ = nullptr;
  std::size_t position_ = 0;
};

template <class T>
class RingDeque {
  // Growing moves every item into the new ring; a move that could throw
  // would leave items in neither.
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = PositionIterator<RingDeque, T&>;
  using const_iterator = PositionIterator<const RingDeque, const T&>;

  RingDeque() = default;
  RingDeque(std::initializer_list<T> items) {
    reserve(items.size());
    for (const T& item : items) push_back(item);
  }
  RingDeque(const RingDeque& other) {
    reserve(other.size());
    for (const T& item : other) push_back(item);
  }
  RingDeque(RingDeque&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  RingDeque& operator=(RingDeque other) noexcept {
    swap(other);
    return *this;
  }
  ~RingDeque() {
    clear();
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
  }

  void swap(RingDeque& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots held: items fit without growing while size() stays at or below it.
  std::size_t capacity() const { return capacity_; }

  T& operator[](std::size_t position) { return slots_[slot_of(position)]; }
  const T& operator[](std::size_t position) const { return slots_[slot_of(position)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow(size_ + 1);
    // One past the newest: not an item yet, so not a position slot_of takes.
    T* slot = slots_ + wrap(head_ + size_);
    std::construct_at(slot, std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }

  // Drops the oldest item; no other item moves.
  void pop_front() {
    assert(size_ > 0);
    std::destroy_at(slots_ + head_);
    head_ = wrap(head_ + 1);
    --size_;
  }
  void pop_back() {
    assert(size_ > 0);
    std::destroy_at(slots_ + slot_of(size_ - 1));
    --size_;
  }
  void clear() {
    while (size_ > 0) pop_back();
    head_ = 0;
  }
  // Room for `count` items without growing.
  void reserve(std::size_t count) {
    if (count > capacity_) grow(count);
  }

 private:
  // The ring's capacity is a power of two, so a position wraps with a mask.
  static constexpr std::size_t kFirstCapacity = 8;

  std::size_t wrap(std::size_t slot) const { return slot & (capacity_ - 1); }
  std::size_t slot_of(std::size_t position) const {
    assert(position < size_);
    return wrap(head_ + position);
  }

  void grow(std::size_t at_least) {
    std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_;
    while (capacity < at_least) capacity *= 2;
    T* slots = std::allocator<T>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      T& item = (*this)[i];
      std::construct_at(slots + i, std::move(item));
      std::destroy_at(std::addressof(item));
    }
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // slot of the oldest item
  std::size_t size_ = 0;
};

}  // namespace morva::server
