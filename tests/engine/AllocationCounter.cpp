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
thread_local long long allocated_bytes = 0;

void note_allocation (std::size_t size)
{
    if (counting)
    {
        ++allocations;
        allocated_bytes += (long long) size;
    }
}
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// The sanitizers own the allocator and report every allocation (malloc, new,
// Eigen's aligned allocation) to the installed hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*malloc_hook) (const volatile void*, std::size_t),
                                                          void (*free_hook) (const volatile void*));

namespace
{
void on_malloc (const volatile void*, std::size_t size) { note_allocation (size); }
void on_free (const volatile void*) {}

[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks (on_malloc, on_free);
} // namespace

#elif defined(__GLIBC__)

// Plain builds: every heap allocation (operator new, Eigen's aligned buffers,
// the C library's own) ends in one of these, which forward to glibc.
extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);

void* malloc (std::size_t size) noexcept
{
    note_allocation (size);
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size) noexcept
{
    note_allocation (count * size);
    return __libc_calloc (count, size);
}

void* realloc (void* pointer, std::size_t size) noexcept
{
    note_allocation (size);
    return __libc_realloc (pointer, size);
}

void* aligned_alloc (std::size_t alignment, std::size_t size) noexcept
{
    note_allocation (size);
    return __libc_memalign (alignment, size);
}

void* memalign (std::size_t alignment, std::size_t size) noexcept
{
    note_allocation (size);
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** result, std::size_t alignment, std::size_t size) noexcept
{
    note_allocation (size);
    if (alignment % sizeof (void*) != 0 || (alignment & (alignment - 1)) != 0)
        return 22; // EINVAL
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr)
        return 12; // ENOMEM
    *result = p;
    return 0;
}
}

#else
#error "Allocation counting needs glibc or a sanitizer runtime"
#endif

namespace zelk_test
{

AllocationCounter::AllocationCounter() : start (allocations), start_bytes (allocated_bytes)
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

long long AllocationCounter::bytes() const
{
    return allocated_bytes - start_bytes;
}

} // namespace zelk_test
