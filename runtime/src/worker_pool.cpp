// The pool's background workers and their hand-over of a grid.
#include "worker_pool.hpp"

#include <cstdio>
#include <system_error>

namespace qorcurt::internal {

worker_pool::worker_pool(int size)
{
    workers_.reserve(static_cast<std::size_t>(size));
    try {
        for (int i = 1; i < size; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
        // Under a thread limit the pool runs with the threads it got, the
        // launching one at least.
        static_cast<void>(std::fprintf(stderr, "qorcurt: the system refused a worker thread (%s): %d of %d run grids\n",
                                       e.what(), this->size(), size));
    }
}

worker_pool::~worker_pool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

bool worker_pool::run(const grid_work& work)
{
    failed_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &work;
        next_item_ = 0;
        takers_ = 1;  // the calling thread
        busy_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
    take_items(work);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;  // the work lives only as long as this call
    return !failed_;
}

void worker_pool::take_items(const grid_work& work)
{
    const auto next = [&] { return failed_ ? work.items() : next_item_++; };
    if (!run_items(work, next)) failed_ = true;
}

void worker_pool::work()
{
    unsigned long long seen = 0;
    for (;;) {
        const grid_work* j = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            j = job_;
        }
        if (takers_++ < j->cpu_threads()) take_items(*j);
        std::lock_guard<std::mutex> lock(mutex_);
        if (--busy_ == 0) done_.notify_one();
    }
}

}  // namespace qorcurt::internal
