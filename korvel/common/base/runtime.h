// The process-wide I/O thread pool every kernel task runs on, and the ways to start tasks on it.
//
// The concurrency rule of the kernel (every coroutine, channel, context and connection relies on it):
//
// 1. Every spawned task runs on a strand of its own. Spawn gives each task a fresh strand of the pool; a task
//    started elsewhere (a test, a host) should be spawned on Strand(). Within one task, the operands of a
//    first-of wait (FirstOf, WithTimeout, WithContext in first_of.h) run on that task's strand, so the winner's
//    completion, the cancellation it emits into the loser and the loser's own completion never run at once. The
//    first-of helpers move onto a fresh strand by themselves when they find their caller on the bare pool.
// 2. A waiter (waiter.h) completes only through its handler's executor: whichever thread hands it a result posts
//    the completion there, and the cancellation slot is cleared there, never on the completing thread.
// 3. Cancellation from another thread never emits into a task's cancellation slot directly: a context that ends
//    completes waiters (posted as in 2); socket deadlines and Close set atomic marks, the socket's strand acts.
// 4. An operation that loses a race gives back what it took: a channel receive that was handed a value while
//    its cancellation was under way puts the value back for the next receiver; a slot take puts its item back;
//    a socket read keeps the bytes it got for the next read.
//
// Timers and sockets may be made on the bare pool (Executor()); a kernel socket's operations and timers run on
// the strand of its first operation, and completions reach a coroutine through the coroutine's own executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

namespace korvel::runtime {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// The shared io_context; started on first use with max(2, processor count) threads.
asio::io_context& Io();
// The bare pool: for I/O objects and plain callbacks, not for running coroutines.
asio::any_io_executor Executor();
// A new strand of the pool: the executor to start a task on.
asio::any_io_executor Strand();
// Whether ex serialises what it runs (a strand, or the strand of one).
bool IsStrand(const asio::any_io_executor& ex);
// Processor count as the scheduler sees it (at least 1).
unsigned NumCPU();

// Runs fn on the pool; returns at once.
void Go(std::function<void()> fn);
// Starts the coroutine on a strand of its own (of the pool, or of ex when ex is no strand; on ex itself when it
// is one); an exception that escapes it is reported and swallowed.
void Spawn(Task<void> task);
void Spawn(const asio::any_io_executor& ex, Task<void> task);

// Receives the text of exceptions that escaped spawned tasks ("internal panic: ..."); stderr by default.
void SetPanicHandler(std::function<void(const std::string&)> handler);
void ReportPanic(const std::string& what);

// Stops the pool and joins its threads (process exit and tests).
void Shutdown();

}  // namespace korvel::runtime
