// The guest's stores in libunicorn 2.0: the page collection its check for
// written code takes at every store, answered by the harness without
// allocating (unicorn_stores.cpp says why that is safe).  Host only.
#ifndef EMU_UNICORN_STORES_H
#define EMU_UNICORN_STORES_H

#include <cstdint>

namespace emu {

// The linked libunicorn is a release whose page collection the harness
// answers (2.0.0, 2.0.1); any other keeps its own.
bool unicorn_stores_mended();
// How many collections this thread's processors asked the harness for: one
// a guest store (the harness's own writes to guest memory take none).
std::uint64_t unicorn_collections_answered();

}  // namespace emu

#endif
