// The async run time: a pool of task threads, a pool of blocking threads and task handles.
//
// Every task runs on a strand of its own on the task threads, so a task's branches (race, time
// limits) never run at once. File-system and process work goes to the blocking pool through
// spawn_blocking / run_blocking; it must not wait on the task threads.
#pragma once

#include "base/async/detail/wait.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::base::async {

// Why a task has no result: it was aborted, or it ended with an exception (a fault in its code).
enum class TaskFailure : std::uint8_t { cancelled, panicked };

template <class T>
using TaskResult = std::expected<T, TaskFailure>;

namespace detail {

// What the run time needs of every live task: a way to abort it.
class TaskControl {
 public:
  virtual ~TaskControl() = default;
  virtual void abort() = 0;
};

template <class T>
class TaskCore final : public WaitCore<std::monostate>, public TaskControl {
 public:
  // `strand` is empty for a blocking task, which cannot be aborted.
  explicit TaskCore(std::optional<asio::any_io_executor> strand) : strand_(std::move(strand)) {}

  void abort() override {
    if (!strand_ || finished_.load(std::memory_order_acquire)) return;
    abort_requested_.store(true, std::memory_order_release);
    // The signal belongs to the task's strand: emit it there, and only while the task still runs.
    asio::post(*strand_, [self = std::static_pointer_cast<TaskCore>(shared_from_this())] {
      if (!self->finished_.load(std::memory_order_acquire))
        self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  void finish(TaskResult<T> result) {
    Grants grants;
    {
      std::lock_guard lock(mu_);
      result_.emplace(std::move(result));
      finished_.store(true, std::memory_order_release);
      grant_all_locked([] { return std::monostate{}; }, grants);
    }
    finished_cv_.notify_all();
    post_all(grants);
  }

  TaskResult<T> wait_blocking() {
    std::unique_lock lock(mu_);
    finished_cv_.wait(lock, [this] { return result_.has_value(); });
    TaskResult<T> out = std::move(*result_);
    result_.reset();
    return out;
  }

  // The outcome of a task that ended with an exception.
  void finish_exception(std::exception_ptr e) {
    TaskFailure failure = TaskFailure::panicked;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted &&
          abort_requested_.load(std::memory_order_acquire))
        failure = TaskFailure::cancelled;
    } catch (...) {
    }
    finish(std::unexpected(failure));
  }

  asio::awaitable<TaskResult<T>> join() {
    co_await async_wait(
        [this]() -> std::optional<std::monostate> {
          if (result_) return std::monostate{};
          return std::nullopt;
        },
        asio::use_awaitable);
    std::lock_guard lock(mu_);
    if (!result_) co_return std::unexpected(TaskFailure::cancelled);  // joined twice
    TaskResult<T> out = std::move(*result_);
    result_.reset();
    co_return out;
  }

  [[nodiscard]] bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  [[nodiscard]] asio::cancellation_slot slot() noexcept { return signal_.slot(); }

 private:
  void give_back_locked(std::monostate, Grants&) override {}

  std::optional<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  std::optional<TaskResult<T>> result_;  // under mu_
  std::condition_variable finished_cv_;
};

template <class T>
using Unit = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `a` and stores its result in `slot`: every T fits, void and types without a default
// constructor included, and co_spawn only ever carries an exception.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> a, std::optional<Unit<T>>& slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    slot.emplace();
  } else {
    slot.emplace(co_await std::move(a));
  }
}

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, std::shared_ptr<TaskCore<T>> core) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    core->finish({});
  } else {
    core->finish(co_await std::move(body));
  }
}

[[noreturn]] void no_current_runtime();
[[noreturn]] void blocked_on_own_thread();

}  // namespace detail

// The handle of a spawned task. Dropping it leaves the task running, unless abort_on_drop() was set.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskCore<T>> core) : core_(std::move(core)) {}
  Task(Task&& other) noexcept
      : core_(std::move(other.core_)), abort_on_drop_(std::exchange(other.abort_on_drop_, false)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      abort_on_drop_ = std::exchange(other.abort_on_drop_, false);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  // Asks the task to stop: it unwinds at its next wait (or now, if it waits), its destructors run,
  // and join() gives TaskFailure::cancelled. A task that already ended is not affected.
  void abort() const {
    if (core_) core_->abort();
  }
  void abort_on_drop() noexcept { abort_on_drop_ = true; }
  [[nodiscard]] bool is_finished() const noexcept { return core_ && core_->finished(); }

  // Waits for the task's end. Once per task. Cancelling the wait does not cancel the task.
  [[nodiscard]] asio::awaitable<TaskResult<T>> join() {
    auto core = core_;
    co_return co_await core->join();
  }
  // The same, blocking the calling thread; never call it on one of the run time's threads.
  [[nodiscard]] TaskResult<T> wait() { return core_->wait_blocking(); }

 private:
  void release() {
    if (core_ && abort_on_drop_) core_->abort();
    core_.reset();
  }

  std::shared_ptr<detail::TaskCore<T>> core_;
  bool abort_on_drop_ = false;
};

struct RuntimeOptions {
  std::size_t task_threads = 0;  // 0: one per processor, at least 2
  std::size_t blocking_threads = 16;  // at most; started as jobs need them, at least 1
  // How long shutdown() waits for aborted tasks to unwind before it stops the loop regardless.
  std::chrono::milliseconds shutdown_grace{5000};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The run time whose thread this is (task or blocking thread), or null.
  [[nodiscard]] static Runtime* current() noexcept;

  // The task loop's executor, for timers and sockets that are not tied to one task.
  [[nodiscard]] asio::any_io_executor executor() noexcept { return tasks_.get_executor(); }

  // Starts a task on a strand of its own. Callable from any thread. After shutdown() began, the task
  // is not started and its handle reports it cancelled.
  template <class T>
  Task<T> spawn(asio::awaitable<T> body) {
    auto strand = asio::make_strand(tasks_);
    auto core = std::make_shared<detail::TaskCore<T>>(asio::any_io_executor(strand));
    std::optional<std::uint64_t> id = enroll(core);
    if (!id) {
      core->finish(std::unexpected(TaskFailure::cancelled));
      return Task<T>(std::move(core));
    }
    auto slot = core->slot();
    asio::co_spawn(strand, detail::run_task<T>(std::move(body), core),
                   asio::bind_cancellation_slot(
                       slot, asio::bind_executor(strand, [this, core, task_id = *id](std::exception_ptr e) {
                         if (e) core->finish_exception(e);
                         retire(task_id);
                       })));
    return Task<T>(std::move(core));
  }

  // Runs `body` as a task and blocks the calling thread until it ends (the main thread's exit work,
  // tests). Calling it on one of this run time's threads is a fault.
  template <class T>
  TaskResult<T> block_on(asio::awaitable<T> body) {
    if (current() == this) detail::blocked_on_own_thread();
    return spawn(std::move(body)).wait();
  }

  // Runs `fn` on the blocking pool. Its exceptions make the task panicked. It cannot be aborted.
  template <class F, class R = std::invoke_result_t<F&>>
  Task<R> spawn_blocking(F fn) {
    auto core = std::make_shared<detail::TaskCore<R>>(std::nullopt);
    blocking_job_queued();
    asio::post(blocking_, [this, core, fn = std::move(fn)]() mutable {
      std::optional<TaskResult<R>> result;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.emplace();
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        result.emplace(std::unexpected(TaskFailure::panicked));
      }
      // Counted out before the result is seen, so a job spawned once this one is waited for
      // finds this thread free instead of starting another.
      blocking_job_done();
      core->finish(std::move(*result));
    });
    return Task<R>(std::move(core));
  }

  // Aborts every task, waits for them to unwind (at most the grace period), then stops both pools
  // and joins their threads; blocking work already queued runs to its end first. Idempotent.
  void shutdown();

 private:
  std::optional<std::uint64_t> enroll(std::shared_ptr<detail::TaskControl> task);
  void retire(std::uint64_t id);
  static void run_thread(Runtime* self, asio::io_context& context);
  // Counts a job in and starts another blocking thread when every started one has a job.
  void blocking_job_queued();
  void blocking_job_done() noexcept;

  RuntimeOptions options_;
  asio::io_context tasks_;
  asio::io_context blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> tasks_work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
  std::vector<std::thread> threads_;  // the task threads

  // The blocking pool grows on demand up to options_.blocking_threads, so an idle run time holds one.
  std::mutex blocking_mu_;
  std::vector<std::thread> blocking_threads_;  // under blocking_mu_
  std::size_t blocking_jobs_ = 0;              // queued or running, under blocking_mu_
  bool blocking_closed_ = false;               // under blocking_mu_: shutdown starts no more

  std::mutex live_mu_;
  std::condition_variable live_cv_;
  std::unordered_map<std::uint64_t, std::shared_ptr<detail::TaskControl>> live_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
};

// The same, on the current run time (see Runtime::current()); calling them elsewhere is a fault.
template <class T>
Task<T> spawn(asio::awaitable<T> body) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) detail::no_current_runtime();
  return rt->spawn(std::move(body));
}

template <class F, class R = std::invoke_result_t<F&>>
Task<R> spawn_blocking(F fn) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) detail::no_current_runtime();
  return rt->spawn_blocking(std::move(fn));
}

// Runs `fn` on the blocking pool and waits for its result. Abandoning the wait leaves `fn` running
// to its end; its result is then dropped.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<TaskResult<R>> run_blocking(F fn) {
  Task<R> task = spawn_blocking(std::move(fn));
  co_return co_await task.join();
}

}  // namespace quorvel::base::async
