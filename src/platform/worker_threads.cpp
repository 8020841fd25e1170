// What a run that works on several threads needs of the host: how many processors it may use,
// how many files it may have open and room in the table of descriptors for them, and worker
// threads that leave the abort signals to the main thread, as many as the host will start.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace keg {

int available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

int open_files_allowed() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
    return INT_MAX;
  }
  return static_cast<int>(limit.rlim_cur);
}

void reserve_descriptors(int count) {
  count = std::min(count, open_files_allowed());
  if (count <= 3) return;
  // Any open descriptor serves to make one at the top of the room, which is closed again: the
  // table keeps its size.
  for (int fd : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
    int top = ::fcntl(fd, F_DUPFD_CLOEXEC, count - 1);
    if (top >= 0) {
      ::close(top);
      return;
    }
    if (errno != EBADF) return;
  }
}

void leave_signals_to_main_thread() {
  sigset_t set;
  sigfillset(&set);
  // Faults that the thread itself causes must still reach it.
  for (int n : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&set, n);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

static_assert(sizeof(pthread_t) == sizeof(std::uint64_t));

// A worker's stack. Its deepest calls (an entry unpacked through its blocks, a message
// formatted) take a small part of this; the host's default, 8 MiB a thread, would take most of
// a limited address space before the run's own memory had any.
constexpr std::size_t kWorkerStack = 2 * 1024 * 1024;

void* run_work(void* work) {
  std::unique_ptr<WorkerThreads::Work> owned(static_cast<WorkerThreads::Work*>(work));
  leave_signals_to_main_thread();
  (*owned)();
  return nullptr;
}

// A thread running work, which it owns from then on; false when the host cannot start one.
bool start_thread(std::unique_ptr<WorkerThreads::Work> work, pthread_t& thread) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = pthread_attr_setstacksize(&attributes, kWorkerStack) == 0 &&
                 pthread_create(&thread, &attributes, run_work, work.get()) == 0;
  pthread_attr_destroy(&attributes);
  if (started) work.release();
  return started;
}

}  // namespace

bool WorkerThreads::start(const MakeWork& make_work) {
  if (!may_start()) return false;
  std::unique_ptr<Work> work;
  try {
    // Room for every thread at the first start: a later one fails, if at all, in the host.
    threads_.reserve(most_);
    if (threads_.empty()) {
      work = std::make_unique<Work>(make_work());
    } else {
      work = std::make_unique<Work>([make_work] {
        Work made;
        try {
          made = make_work();
        } catch (const std::bad_alloc&) {
          return;  // one fewer
        }
        made();
      });
    }
  } catch (const std::bad_alloc&) {
    most_ = threads_.size();
    return false;
  }
  pthread_t thread;
  if (!start_thread(std::move(work), thread)) {
    most_ = threads_.size();
    return false;
  }
  threads_.push_back(std::bit_cast<std::uint64_t>(thread));
  return true;
}

std::size_t WorkerThreads::start_up_to(std::size_t count, const MakeWork& make_work) {
  while (running() < count && start(make_work)) {
  }
  return running();
}

void WorkerThreads::join() {
  for (std::uint64_t thread : threads_) pthread_join(std::bit_cast<pthread_t>(thread), nullptr);
  threads_.clear();
  most_ = 0;  // a pool whose threads have ended starts none again
}

}  // namespace keg
