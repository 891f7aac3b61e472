// The guest's stores in libunicorn 2.0.
//
// A store that the translated code makes goes straight to guest memory
// unless the processor's TLB marks its page "not dirty"; then it takes the
// store helper, which looks for translated code on the written bytes and
// drops any translation the store overwrites.  QEMU marks only the pages
// that hold translated code so; libunicorn 2.0 has QEMU's dirty memory
// tracking compiled out and marks every page of guest RAM, so that every
// store the guest makes takes the helper:
//
//   notdirty_write: page_collection_lock, tb_invalidate_phys_page_fast,
//                   page_collection_unlock
//
// and on a page without code the check, finding no bitmap of code bytes
// and no translation, starts over at every store.  The "page collection" is
// a tree of the written page and of every page a translation on it spans,
// built with a node a translation and freed again: in QEMU it holds those
// pages' locks, which libunicorn (one processor on one thread) has compiled
// out, so nothing reads it.  In a DOS .COM program code, data and stack
// share one segment, and in a run busy in guest code the stores took most
// of its time (more still under AddressSanitizer, which makes allocations
// dear).
//
// libunicorn calls these functions of its own through its procedure
// linkage table, so the definitions below take their place (as a program's
// own malloc takes the C library's), forward to the library's, and do what
// its compiled-out tracking would have done:
//
// - tlb_protect_code (the page got its first translation) and
//   tlb_unprotect_code (its last one was dropped) keep a map of the pages
//   that hold code;
// - tlb_set_page_with_attrs (a TLB entry filled) clears the entry's "not
//   dirty" mark (tlb_set_dirty) when its page holds no code: stores there
//   take the fast path;
// - when a page gets code, the TLB is flushed if any of its entries had the
//   mark cleared, so that from then on stores there take the helper again
//   (QEMU sets the mark back on those entries at the same point);
// - page_collection_lock answers one object that stands for every set of
//   pages, and page_collection_unlock lets it go doing nothing.
//
// The check for written code is the library's as before, on every page
// that holds code: tb_invalidate_phys_page_fast still drops every
// translation a store overwrites (ProgramThatRewritesItsOwnCodeRunsTheNewCode
// in emu/tests/dos_machine_test.cpp shows it, on the program's own page and
// on a page that took stores before it took code).
//
// Only the libunicorn releases whose sources were read for this (2.0.0 and
// 2.0.1) get it, and only processors run through a StoreTracker (the
// harness's); anything else is handed on to the library's own functions.
#include "emu/unicorn_stores.h"

#include <dlfcn.h>

#include <cstdint>

namespace {

constexpr std::uint64_t kPageBits = 12;  // the x86 target's TARGET_PAGE_BITS
constexpr std::uint64_t kPageSize = std::uint64_t{1} << kPageBits;

// uc_version()'s value for a release: major, minor, patch, extra.
constexpr unsigned release(unsigned major, unsigned minor, unsigned patch) { return major << 24 | minor << 16 | patch << 8; }
constexpr unsigned kExtraMask = 0xFF;

// libunicorn's own functions (the next definition after ours).
template <typename F>
F library_function(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The x86 target's types: CPUState * (opaque here), target_ulong, hwaddr
// and ram_addr_t (64 bits), MemTxAttrs (bit fields in one unsigned int).
struct MemTxAttrs {
    unsigned int bits;
};
using SetPageFunction = void (*)(void *cpu, std::uint64_t vaddr, std::uint64_t paddr, MemTxAttrs attrs, int prot,
                                 int mmu_idx, std::uint64_t size);
using SetDirtyFunction = void (*)(void *cpu, std::uint64_t vaddr);
using FlushFunction = void (*)(void *cpu);
using ProtectFunction = void (*)(uc_engine *uc, std::uint64_t ram_addr);
using LockFunction = void *(*)(uc_engine *, std::uint64_t, std::uint64_t);
using UnlockFunction = void (*)(void *);

struct Library {
    SetPageFunction set_page = library_function<SetPageFunction>("tlb_set_page_with_attrs_x86_64");
    SetDirtyFunction set_dirty = library_function<SetDirtyFunction>("tlb_set_dirty_x86_64");
    FlushFunction flush = library_function<FlushFunction>("tlb_flush_x86_64");
    ProtectFunction protect = library_function<ProtectFunction>("tlb_protect_code_x86_64");
    ProtectFunction unprotect = library_function<ProtectFunction>("tlb_unprotect_code_x86_64");
    LockFunction lock = library_function<LockFunction>("page_collection_lock_x86_64");
    UnlockFunction unlock = library_function<UnlockFunction>("page_collection_unlock_x86_64");
    bool known = false;  // a release read for this, every function found

    Library()
    {
        const unsigned v = uc_version(nullptr, nullptr) & ~kExtraMask;
        known = v >= release(2, 0, 0) && v <= release(2, 0, 1) && set_page && set_dirty && flush && protect &&
                unprotect && lock && unlock;
    }
};

// Looked up once, before any processor runs.
const Library library;

// The collection every store is given: its contents are never read.
struct PageCollection {
    char unused;
};
PageCollection the_collection;

thread_local std::uint64_t answered = 0;

}  // namespace

namespace emu {

// The processor running on this thread, when the harness runs it.
thread_local StoreTracker *StoreTracker::running_ = nullptr;

StoreTracker::StoreTracker(uc_engine *uc, std::uint64_t memory_size)
    : uc(uc), pages(static_cast<std::size_t>((memory_size + kPageSize - 1) >> kPageBits))
{
}

StoreTracker::Running::Running(StoreTracker &tracker) : previous_(running_) { running_ = &tracker; }
StoreTracker::Running::~Running() { running_ = previous_; }

StoreTracker *StoreTracker::running(uc_engine *uc)
{
    return library.known && running_ != nullptr && (uc == nullptr || running_->uc == uc) ? running_ : nullptr;
}

bool unicorn_stores_mended() { return library.known; }
std::uint64_t unicorn_collections_answered() { return answered; }

}  // namespace emu

extern "C" {

void tlb_set_page_with_attrs_x86_64(void *cpu, std::uint64_t vaddr, std::uint64_t paddr, MemTxAttrs attrs, int prot,
                                    int mmu_idx, std::uint64_t size);
void tlb_protect_code_x86_64(uc_engine *uc, std::uint64_t ram_addr);
void tlb_unprotect_code_x86_64(uc_engine *uc, std::uint64_t ram_addr);
void *page_collection_lock_x86_64(uc_engine *uc, std::uint64_t start, std::uint64_t end);
void page_collection_unlock_x86_64(void *set);

// Guest RAM is one block at physical address 0 (DosMachine maps it so), so
// that a page's ram_addr_t, which the code functions name, is its physical
// address, which the TLB's entries name.
void tlb_set_page_with_attrs_x86_64(void *cpu, std::uint64_t vaddr, std::uint64_t paddr, MemTxAttrs attrs, int prot,
                                    int mmu_idx, std::uint64_t size)
{
    library.set_page(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
    emu::StoreTracker *t = emu::StoreTracker::running(nullptr);
    if (t == nullptr) return;
    t->cpu = cpu;
    // Until the library has told of a page's first translation, it may be
    // a build that does not tell (its calls bound inside it): nothing skips
    // the check then.
    if (!t->code_told) return;
    const std::uint64_t page = paddr >> kPageBits;
    if (size > kPageSize || page >= t->pages.size() || t->pages[page].code) return;
    library.set_dirty(cpu, vaddr);
    t->pages[page].dirty_entries = true;
}

void tlb_protect_code_x86_64(uc_engine *uc, std::uint64_t ram_addr)
{
    library.protect(uc, ram_addr);
    emu::StoreTracker *t = emu::StoreTracker::running(uc);
    if (t == nullptr) return;
    const std::uint64_t page = ram_addr >> kPageBits;
    if (page >= t->pages.size()) return;
    auto &p = t->pages[page];
    p.code = true;
    t->code_told = true;
    if (p.dirty_entries && t->cpu != nullptr) {
        library.flush(t->cpu);
        for (auto &q : t->pages) q.dirty_entries = false;
    }
}

void tlb_unprotect_code_x86_64(uc_engine *uc, std::uint64_t ram_addr)
{
    library.unprotect(uc, ram_addr);
    emu::StoreTracker *t = emu::StoreTracker::running(uc);
    if (t == nullptr) return;
    const std::uint64_t page = ram_addr >> kPageBits;
    if (page < t->pages.size()) t->pages[page].code = false;
}

void *page_collection_lock_x86_64(uc_engine *uc, std::uint64_t start, std::uint64_t end)
{
    if (!library.known) return library.lock(uc, start, end);
    ++answered;
    return &the_collection;
}

void page_collection_unlock_x86_64(void *set)
{
    if (set != &the_collection) library.unlock(set);
}

}  // extern "C"
