// The test program's replacement of the global allocation functions: a test
// can make one allocation on another thread (a worker) fail, chosen by its
// place among the allocations of one size made there, to reach the code that
// runs when memory runs out at that point.
#pragma once

#include <cstddef>

namespace failing_new {

// Counts from now on the allocations of exactly `size` bytes made on any
// thread but the caller's; the failAt-th of them (1: the first) throws
// std::bad_alloc. With failAt 0 none fails: the run only counts.
void Arm(std::size_t failAt, std::size_t size);
// Stops counting; returns how many allocations were counted.
std::size_t Disarm();
// Whether the chosen allocation was reached (and failed) since Arm().
bool Fired();

}  // namespace failing_new
