#include "AllocationCounter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace
{
// Static thread-local storage of the executable: reading it never allocates,
// so the hooks below may touch it from inside the allocator.
thread_local bool counting = false;
thread_local long allocations = 0;

void note_allocation()
{
    if (counting)
        ++allocations;
}
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// The sanitizers own the allocator and report every allocation (malloc, new,
// Eigen's aligned allocation) to the installed hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*malloc_hook) (const volatile void*, std::size_t),
                                                          void (*free_hook) (const volatile void*));

namespace
{
void on_malloc (const volatile void*, std::size_t) { note_allocation(); }
void on_free (const volatile void*) {}

[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks (on_malloc, on_free);
} // namespace

#else

// Plain builds: the C library's malloc belongs to another test file of this
// suite, so count the C++ allocations (every standard container) here; the
// sanitizer build above also sees Eigen's.
namespace
{
void* counted_new (std::size_t size)
{
    note_allocation();
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* counted_aligned_new (std::size_t size, std::align_val_t alignment)
{
    note_allocation();
    const auto align = static_cast<std::size_t> (alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc (align, rounded == 0 ? align : rounded))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return counted_new (size); }
void* operator new[] (std::size_t size) { return counted_new (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    note_allocation();
    return std::malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    note_allocation();
    return std::malloc (size == 0 ? 1 : size);
}
void* operator new (std::size_t size, std::align_val_t alignment) { return counted_aligned_new (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment) { return counted_aligned_new (size, alignment); }

void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

#endif

namespace zelk_test
{

AllocationCounter::AllocationCounter() : start (allocations)
{
    counting = true;
}

AllocationCounter::~AllocationCounter()
{
    counting = false;
}

long AllocationCounter::count() const
{
    return allocations - start;
}

} // namespace zelk_test
