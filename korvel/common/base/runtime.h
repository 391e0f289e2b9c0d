// The process-wide I/O thread pool every kernel task runs on, and the ways to start tasks on it.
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
asio::any_io_executor Executor();
// Processor count as the scheduler sees it (at least 1).
unsigned NumCPU();

// Runs fn on the pool; returns at once.
void Go(std::function<void()> fn);
// Starts the coroutine on the pool (or on ex); an exception that escapes it is reported and swallowed.
void Spawn(Task<void> task);
void Spawn(const asio::any_io_executor& ex, Task<void> task);

// Receives the text of exceptions that escaped spawned tasks ("internal panic: ..."); stderr by default.
void SetPanicHandler(std::function<void(const std::string&)> handler);
void ReportPanic(const std::string& what);

// Stops the pool and joins its threads (process exit and tests).
void Shutdown();

}  // namespace korvel::runtime
