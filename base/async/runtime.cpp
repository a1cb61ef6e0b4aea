#include "base/async/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quorvel::base::async {

namespace {
thread_local Runtime* tl_current = nullptr;
}  // namespace

namespace detail {
void no_current_runtime() {
  std::fputs("base/async: spawn outside a run time's threads\n", stderr);
  std::abort();
}
void blocked_on_own_thread() {
  std::fputs("base/async: block_on on one of the run time's own threads\n", stderr);
  std::abort();
}
}  // namespace detail

namespace {

// One task thread per processor this process may run on (its affinity mask, which taskset and
// cgroup cpusets narrow), at least 2 and at most 4: tasks wait on I/O and timers, so more threads
// would only sit idle.
std::size_t default_task_threads() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 0;
  // Fails only on machines with more processors than the set holds: then the cap applies anyway.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cpus, 2, 4);
}

}  // namespace

Runtime::Runtime(RuntimeOptions options) : options_(options) {
  std::size_t task_threads = options_.task_threads;
  if (task_threads == 0) task_threads = default_task_threads();
  options_.blocking_threads = std::max<std::size_t>(1, options_.blocking_threads);
  tasks_work_.emplace(tasks_.get_executor());
  blocking_work_.emplace(blocking_.get_executor());
  threads_.reserve(task_threads);
  for (std::size_t i = 0; i < task_threads; ++i) threads_.emplace_back(run_thread, this, std::ref(tasks_));
  // One blocking thread from the start, so a job always has a thread even if no other can be made.
  blocking_threads_.reserve(options_.blocking_threads);
  blocking_threads_.emplace_back(run_thread, this, std::ref(blocking_));
}

Runtime::~Runtime() { shutdown(); }

Runtime* Runtime::current() noexcept { return tl_current; }

void Runtime::run_thread(Runtime* self, asio::io_context& context) {
  tl_current = self;
  // Task bodies report their own faults through their handles; nothing escapes run().
  context.run();
  tl_current = nullptr;
}

std::optional<std::uint64_t> Runtime::enroll(std::shared_ptr<detail::TaskControl> task) {
  std::lock_guard lock(live_mu_);
  if (stopping_) return std::nullopt;
  const std::uint64_t id = next_id_++;
  live_.emplace(id, std::move(task));
  return id;
}

void Runtime::retire(std::uint64_t id) {
  std::lock_guard lock(live_mu_);
  live_.erase(id);
  if (live_.empty()) live_cv_.notify_all();
}

void Runtime::blocking_job_queued() {
  std::lock_guard lock(blocking_mu_);
  ++blocking_jobs_;
  if (blocking_closed_ || blocking_jobs_ <= blocking_threads_.size() ||
      blocking_threads_.size() >= options_.blocking_threads)
    return;
  try {
    blocking_threads_.emplace_back(run_thread, this, std::ref(blocking_));
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for one of the started ones.
  }
}

void Runtime::blocking_job_done() noexcept {
  std::lock_guard lock(blocking_mu_);
  --blocking_jobs_;
}

void Runtime::shutdown() {
  std::vector<std::shared_ptr<detail::TaskControl>> tasks;
  {
    std::lock_guard lock(live_mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    tasks.reserve(live_.size());
    for (auto& [id, task] : live_) tasks.push_back(task);
  }
  for (auto& task : tasks) task->abort();
  tasks.clear();
  if (tl_current != this) {
    std::unique_lock lock(live_mu_);
    live_cv_.wait_for(lock, options_.shutdown_grace, [this] { return live_.empty(); });
  }
  tasks_work_.reset();
  blocking_work_.reset();
  tasks_.stop();
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(blocking_mu_);
    blocking_closed_ = true;
    blocking.swap(blocking_threads_);
  }
  for (std::vector<std::thread>* pool : {&threads_, &blocking}) {
    for (std::thread& t : *pool) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }
  threads_.clear();
}

}  // namespace quorvel::base::async
