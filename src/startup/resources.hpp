// What the process asks of the system before it serves.
#pragma once

#include <cstdint>

namespace quorvel::startup {

// Raises the soft limit of open descriptors to the hard limit, logs what it did, and returns
// the limit in force. Every connection holds a descriptor, and the usual soft limit of 1024 is
// far below what a server meets; the hard limit stays the operator's to set.
std::uint64_t raise_descriptor_limit();

// Sets glibc's allocator up to give memory back after a burst; called first thing, before any
// thread starts. Left alone, its mmap threshold rises to the largest block freed, so after the
// first Argon2 run every later one (19 MiB each) is carved from the heaps, and it keeps up to
// eight heaps per processor, each holding on to what it once grew to. A fixed threshold sends
// large blocks straight back to the system when freed, and one heap per processor keeps the
// freed space where trimming returns it.
void tune_allocator();

// Turns off abseil's tracking of the order its mutexes are taken in, which the packaged library
// leaves on (it is built as for debugging). The gRPC library takes and makes several such mutexes
// on every call, and the tracking enters each one into a graph behind one lock of the whole
// process: about a microsecond of a gRPC call's CPU, and a point where every thread waits for
// the others. Called first thing, before any thread starts.
void tune_locks();

}  // namespace quorvel::startup
