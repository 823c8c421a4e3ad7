#pragma once

namespace nanpunch {

// The one registry of what a forked child must reset (the pool, the clock,
// the random source's entropy, the use records of the generators): one
// handler installed with pthread_atfork runs every registered function in
// the child, in the order they were registered. Only the forking thread
// exists in the child, so a function may reset state that other threads
// held, but must not wait for them.
using ForkChildHandler = void (*)();

// Registers `handler` for every later fork. Registering the same function
// twice runs it twice; callers register once (a function-local static).
void run_in_fork_child(ForkChildHandler handler);

}  // namespace nanpunch
