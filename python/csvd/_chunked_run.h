// SPDX-License-Identifier: MIT
// _chunked_run.h - a stack's matrices shared among threads in chunks handed out as each thread
// frees up, with Python's signals looked for between the calling thread's chunks. Part of the
// extension (_core.cpp).
#ifndef CSVD_PYTHON_CHUNKED_RUN_H
#define CSVD_PYTHON_CHUNKED_RUN_H

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace csvd_python {

namespace py = pybind11;

// Test hook: the number (1-based) of the worker thread whose start fails on the next call
// that starts threads, as std::thread fails when the process is at its limit of threads; 0
// for none. Set through _core._fail_next_thread_start, read and cleared by the next call.
inline std::atomic<int> g_failing_thread_start{0};

void start_thread(std::vector<std::thread> &threads, int number, std::function<void()> body)
{
    if (number == g_failing_thread_start.load() && g_failing_thread_start.exchange(0) == number)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    threads.emplace_back(std::move(body));
}

// How often, at most, the calling thread takes the GIL back to look for a signal: often
// enough that Ctrl-C stops a long call at once, seldom enough that taking the GIL from other
// Python threads costs nothing measurable.
constexpr std::chrono::milliseconds kSignalPollInterval{50};

// True when a signal handler (Python's for SIGINT raises KeyboardInterrupt) has raised; the
// exception is then set in the calling thread's state, for error_already_set to fetch once
// the GIL is held again.
bool signal_handler_raised()
{
    py::gil_scoped_acquire locked;
    return PyErr_CheckSignals() != 0;
}

enum class Outcome { done, interrupted };

// Calls part(begin, end) over [0, count) in chunks of `chunk` matrices (the last one shorter),
// handed out in order to `parts` workers as each frees up: the calling thread (which must not
// hold the GIL) and parts - 1 threads of their own. A worker slowed by the machine then takes
// fewer chunks instead of holding the others up at the end. With poll_signals (the calling
// thread is Python's main thread, the only one that runs signal handlers), the calling thread
// looks for signals between its chunks and, once no chunk is left, while it waits for the
// others, at most every kSignalPollInterval; a handler that raised stops every worker after
// its current chunk and the run returns Outcome::interrupted. Every thread that was started
// is joined before run returns or throws. An exception from part stops the other workers in
// the same way and is rethrown; a thread that cannot be started throws std::runtime_error,
// nothing of the results being usable then.
class ChunkedRun {
public:
    ChunkedRun(std::ptrdiff_t count, int parts, std::ptrdiff_t chunk)
        : count_(count), parts_(std::max(1, parts)), chunk_(std::max<std::ptrdiff_t>(1, chunk)), errors_(parts_)
    {
    }

    template <class Part> Outcome run(const Part &part, bool poll_signals)
    {
        poll_signals_ = poll_signals;
        last_poll_ = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        start_workers(threads, part);
        run_worker(0, part, true);
        wait_for_workers();
        for (auto &th : threads) th.join();
        for (auto &e : errors_)
            if (e) std::rethrow_exception(e);
        return interrupted_ ? Outcome::interrupted : Outcome::done;
    }

private:
    template <class Part> void start_workers(std::vector<std::thread> &threads, const Part &part)
    {
        threads.reserve(static_cast<std::size_t>(parts_ - 1));
        for (int t = 1; t < parts_; ++t) {
            try {
                start_thread(threads, t, [this, t, &part] {
                    run_worker(t, part, false);
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++finished_;
                    finished_changed_.notify_one();
                });
            } catch (const std::system_error &e) {
                stop_ = true;
                for (auto &th : threads) th.join();
                throw std::runtime_error("csvd.svd: could not start worker thread " + std::to_string(t) + " of " +
                                         std::to_string(parts_ - 1) + " (" + e.what() +
                                         "); the process may be at its limit of threads: pass a smaller workers, "
                                         "e.g. workers=1, which computes on the calling thread alone");
            }
        }
    }

    template <class Part> void run_worker(int t, const Part &part, bool on_calling_thread)
    {
        try {
            while (!stop_) {
                const std::ptrdiff_t first = next_.fetch_add(chunk_);
                if (first >= count_) break;
                part(first, std::min(first + chunk_, count_));
                if (on_calling_thread) poll_for_signals();
            }
        } catch (...) {
            errors_[static_cast<std::size_t>(t)] = std::current_exception();
            stop_ = true;
        }
    }

    void poll_for_signals()
    {
        if (!poll_signals_ || interrupted_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_poll_ < kSignalPollInterval) return;
        last_poll_ = now;
        if (signal_handler_raised()) {
            interrupted_ = true;
            stop_ = true;
        }
    }

    void wait_for_workers()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (finished_ < parts_ - 1) {
            if (!poll_signals_) {
                finished_changed_.wait(lock);
                continue;
            }
            finished_changed_.wait_for(lock, kSignalPollInterval);
            lock.unlock();
            poll_for_signals();
            lock.lock();
        }
    }

    const std::ptrdiff_t count_;
    const int parts_;
    const std::ptrdiff_t chunk_;
    std::vector<std::exception_ptr> errors_;
    std::atomic<std::ptrdiff_t> next_{0};  // the first matrix of the next chunk
    std::atomic<bool> stop_{false};
    bool poll_signals_ = false, interrupted_ = false;  // the calling thread's alone
    std::chrono::steady_clock::time_point last_poll_;
    std::mutex mutex_;
    std::condition_variable finished_changed_;
    int finished_ = 0;
};

}  // namespace csvd_python

#endif  // CSVD_PYTHON_CHUNKED_RUN_H
