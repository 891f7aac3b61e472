// The guest's stores in libunicorn 2.0.
//
// libunicorn 2.0 never marks a page of guest RAM dirty, so that every store
// the guest makes leaves the translated code's fast path for the store
// helper, which looks for translated code on the written bytes: it takes a
// "page collection" (page_collection_lock), lets tb_invalidate_phys_page_fast
// drop whatever translation the store overwrote, and lets the collection go
// (page_collection_unlock).  In QEMU the collection holds the locks of the
// written page and of every page a translation on it spans; libunicorn runs
// one processor on one thread and has those locks compiled out, so all that
// is left of it is bookkeeping nobody reads: a tree of the pages, built with
// a node per translation on the page and freed again, a handful of
// allocations and hundreds of instructions a store.  In a DOS .COM program
// code, data and stack share their pages, and a program's stores were half
// of a run's time (more under AddressSanitizer, which makes allocations
// dear).
//
// libunicorn calls both functions through its procedure linkage table, so
// the definitions below take their place (as a program's own malloc would
// take the C library's): the collection is one object that stands for every
// set of pages, and letting it go does nothing.  The check for written code
// is the library's as before: tb_invalidate_phys_page_fast still drops every
// translation a store overwrites (emu.DosMachine's
// ProgramThatRewritesItsOwnCodeRunsTheNewCode shows it), and the written
// page's bitmap of code bytes still spares the stores beside them.
//
// Only the libunicorn releases whose sources were read for this (2.0.0 and
// 2.0.1, where the functions below are the only users of the collection)
// get the answer; any other release is handed on to its own functions.
#include "emu/unicorn_stores.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdint>

namespace {

// The collection every store is given: its contents are never read.
struct PageCollection {
    char unused;
};
PageCollection the_collection;

thread_local std::uint64_t answered = 0;

// uc_version()'s value for a release: major, minor, patch, extra.
constexpr unsigned release(unsigned major, unsigned minor, unsigned patch) { return major << 24 | minor << 16 | patch << 8; }
constexpr unsigned kExtraMask = 0xFF;

// Once, before any processor runs (every store asks).
const bool collection_is_bookkeeping = [] {
    const unsigned v = uc_version(nullptr, nullptr) & ~kExtraMask;
    return v >= release(2, 0, 0) && v <= release(2, 0, 1);
}();

using LockFunction = void *(*)(uc_engine *, std::uint64_t, std::uint64_t);
using UnlockFunction = void (*)(void *);

template <typename F>
F library_function(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// tb_page_addr_t is a 64-bit physical address in libunicorn's x86 target.
void *page_collection_lock_x86_64(uc_engine *uc, std::uint64_t start, std::uint64_t end);
void page_collection_unlock_x86_64(void *set);

void *page_collection_lock_x86_64(uc_engine *uc, std::uint64_t start, std::uint64_t end)
{
    if (collection_is_bookkeeping) {
        ++answered;
        return &the_collection;
    }
    static const auto library = library_function<LockFunction>("page_collection_lock_x86_64");
    return library(uc, start, end);
}

void page_collection_unlock_x86_64(void *set)
{
    if (set == &the_collection) return;
    static const auto library = library_function<UnlockFunction>("page_collection_unlock_x86_64");
    library(set);
}

}  // extern "C"

namespace emu {

bool unicorn_stores_mended() { return collection_is_bookkeeping; }
std::uint64_t unicorn_collections_answered() { return answered; }

}  // namespace emu
