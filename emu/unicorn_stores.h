// The guest's stores in libunicorn 2.0: stores to pages without code take
// the translated code's fast path, and stores to pages with code the
// processor's check for written code without its allocations
// (unicorn_stores.cpp says how, and why that leaves the check whole).
// Host only.
#ifndef EMU_UNICORN_STORES_H
#define EMU_UNICORN_STORES_H

#include <unicorn/unicorn.h>

#include <cstdint>
#include <vector>

namespace emu {

// One processor's pages: which hold translated code, which have TLB
// entries whose stores skip the check.  Guest RAM must be one block at
// physical address 0 of memory_size bytes.
class StoreTracker {
public:
    StoreTracker(uc_engine *uc, std::uint64_t memory_size);
    StoreTracker(const StoreTracker &) = delete;
    StoreTracker &operator=(const StoreTracker &) = delete;

    // Around each uc_emu_start of the processor, on the thread that runs
    // it: only then do its stores skip the check anywhere.
    class Running {
    public:
        explicit Running(StoreTracker &tracker);
        ~Running();
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;

    private:
        StoreTracker *previous_;
    };

    // The tracker of the processor running on this thread (that of uc, or
    // any when uc is null), when the library is one it can track.
    static StoreTracker *running(uc_engine *uc);

    // What the library's functions keep up (unicorn_stores.cpp).
    struct Page {
        bool code = false;           // holds a translation
        bool dirty_entries = false;  // the TLB has entries of it that skip the check
    };
    uc_engine *const uc;
    void *cpu = nullptr;  // the processor's CPUState, from its first TLB fill
    bool code_told = false;  // the library has told of a translation
    std::vector<Page> pages;

private:
    static thread_local StoreTracker *running_;
};

// The linked libunicorn is a release whose stores the harness tracks
// (2.0.0, 2.0.1); any other keeps its own store path.
bool unicorn_stores_mended();
// How many page collections this thread's processors asked the harness
// for: one a guest store to a page that holds code (the harness's own
// writes to guest memory take none).
std::uint64_t unicorn_collections_answered();

}  // namespace emu

#endif
