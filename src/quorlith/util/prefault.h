// Allocators for large arrays that are filled right after they are allocated.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace quorlith::util {

// How a large array gets its pages from the kernel.
enum class Pages {
  // Every page mapped in one call, instead of one page fault per 4 KiB as the array fills: on a
  // virtual machine each fault costs microseconds, and an index opens by filling such arrays.
  // Huge pages where the kernel gives them: on a virtual machine the first write to each small
  // page stalls too, even when it was mapped ahead.
  AtOnce,
  // Huge pages where the kernel gives them, one fault per 2 MiB as the array fills, for a buffer
  // that one thread fills while other threads work (a file read for a scan). Mapping them all in
  // one call would hold the process's memory map for as long as it takes (tens of milliseconds
  // for a big file), and every other thread's page faults and mappings would wait behind it.
  AsFilled,
};

// From 1 MiB (AtOnce) or 2 MiB (AsFilled) on, memory straight from the kernel; below, the heap's.
template <class T, Pages kPages>
struct KernelAllocator {
  using value_type = T;
  static constexpr size_t kMinBytes = kPages == Pages::AtOnce ? size_t{1} << 20 : size_t{2} << 20;
  template <class U>
  struct rebind {
    using other = KernelAllocator<U, kPages>;
  };

  KernelAllocator() = default;
  template <class U>
  KernelAllocator(const KernelAllocator<U, kPages>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kMinBytes) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, n * sizeof(T), MADV_HUGEPAGE);  // advice only
    if (kPages == Pages::AtOnce) ::madvise(p, n * sizeof(T), MADV_POPULATE_WRITE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kMinBytes)
      std::allocator<T>().deallocate(p, n);
    else
      ::munmap(p, n * sizeof(T));
  }

  template <class U>
  bool operator==(const KernelAllocator<U, kPages>&) const noexcept {
    return true;
  }
};

template <class T>
using PrefaultAllocator = KernelAllocator<T, Pages::AtOnce>;
template <class T>
using FillAllocator = KernelAllocator<T, Pages::AsFilled>;

}  // namespace quorlith::util
