// A minimal parallel loop over independent tasks on std::thread: the
// workers take task numbers from one shared counter, so the result of each
// task is the same whatever the thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace smote {

// The threads to run on: SMOTE_NUM_THREADS when it is a positive number
// (1: serial), else the cores this process may run on.
inline unsigned thread_count() {
    if (const char* env = std::getenv("SMOTE_NUM_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n >= 1)
            return static_cast<unsigned>(std::min(n, 1024L));
    }
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n >= 1) return static_cast<unsigned>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n >= 1 ? n : 1;
}

// Runs f(i) for every i in [0, tasks) on up to `threads` threads (the
// calling thread is one of them). The first exception a task throws stops
// the remaining tasks and is rethrown here once every thread has ended.
// A thread that cannot be started leaves its share to the others.
template <class F>
void parallel_for(unsigned threads, std::size_t tasks, F&& f) {
    if (tasks == 0) return;
    if (threads <= 1 || tasks == 1) {
        for (std::size_t i = 0; i < tasks; ++i) f(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&]() noexcept {
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return;
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= tasks) return;
            try {
                f(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(error_lock);
                if (!error) error = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    const std::size_t extra = std::min<std::size_t>(threads, tasks) - 1;
    std::vector<std::thread> pool;
    try {
        pool.reserve(extra);
        for (std::size_t t = 0; t < extra; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // fewer threads than asked: the started ones and this one do it all
    } catch (const std::bad_alloc&) {
    }
    work();
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace smote
