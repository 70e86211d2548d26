// Allocators for large arrays that are filled right after they are allocated.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace quorlith::util {

// From 1 MiB on, memory comes straight from the kernel with every page mapped in one call,
// instead of one page fault per 4 KiB as the array fills: on a virtual machine each fault
// costs microseconds, and an index opens by filling such arrays.
template <class T>
struct PrefaultAllocator {
  using value_type = T;
  static constexpr size_t kMinBytes = size_t{1} << 20;

  PrefaultAllocator() = default;
  template <class U>
  PrefaultAllocator(const PrefaultAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kMinBytes) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kMinBytes)
      std::allocator<T>().deallocate(p, n);
    else
      ::munmap(p, n * sizeof(T));
  }

  template <class U>
  bool operator==(const PrefaultAllocator<U>&) const noexcept {
    return true;
  }
};

// The same for a buffer that one thread fills while other threads work, such as a file read for a
// scan: from 2 MiB on, straight from the kernel in huge pages where the kernel gives them, one fault
// per 2 MiB as it fills, but never mapped in one call. That call holds the process's memory map
// for as long as it takes (tens of milliseconds for a big file), and every other thread's page
// faults and mappings wait behind it.
template <class T>
struct FillAllocator {
  using value_type = T;
  static constexpr size_t kMinBytes = size_t{2} << 20;

  FillAllocator() = default;
  template <class U>
  FillAllocator(const FillAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kMinBytes) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, n * sizeof(T), MADV_HUGEPAGE);  // advice only: without it, a fault per page
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kMinBytes)
      std::allocator<T>().deallocate(p, n);
    else
      ::munmap(p, n * sizeof(T));
  }

  template <class U>
  bool operator==(const FillAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorlith::util
