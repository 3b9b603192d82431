/*
 * Delivers will-terminate notifications to registered observers on the serial queue main_. The
 * mutex guards the observer map, but observers run without it. A SIGTERM takes a detour: the
 * handler writes one byte to a pipe, and a detached thread reads it and posts the notification
 * from ordinary code.
 */
#include "engine/sys/apple/app_lifecycle.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace kelto {
namespace rtc {
namespace {

std::atomic<int> g_sigterm_pipe{-1};

// A signal handler may use only async-signal-safe calls, so it takes no lock and just writes a
// byte. It gets no object pointer, hence the global descriptor.
void OnSigterm(int) {
  int fd = g_sigterm_pipe.load();
  char byte = 1;
  if (fd >= 0) (void)!write(fd, &byte, 1);
}

}  // namespace

AppLifecycle& AppLifecycle::Default() {
  // Never destroyed: a late signal or host call may still reach it at exit.
  static AppLifecycle* notifier = new AppLifecycle();
  return *notifier;
}

uint64_t AppLifecycle::AddWillTerminateObserver(Observer observer) {
  std::lock_guard<std::mutex> guard(mutex_);
  uint64_t token = next_token_++;
  observers_[token] = std::move(observer);
  return token;
}

void AppLifecycle::RemoveObserver(uint64_t token) {
  std::lock_guard<std::mutex> guard(mutex_);
  observers_.erase(token);
}

void AppLifecycle::PostWillTerminate() {
  main_.Post([this] {
    // Works on a copy so that an observer may add or remove observers without deadlock. An
    // observer removed after the copy was made is still called.
    std::vector<Observer> observers;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const auto& entry : observers_) observers.push_back(entry.second);
    }
    for (const auto& observer : observers) observer();
  });
}

void AppLifecycle::RunOnMain(std::function<void()> task) {
  // Queueing from the main executor would wait for a task that cannot start until this one ends.
  if (IsMainThread()) {
    task();
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  main_.Post([&] {
    task();
    // Notifying under the lock keeps the waiter, whose stack holds these variables, from returning
    // before notify_all is done.
    std::lock_guard<std::mutex> guard(done_mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock<std::mutex> guard(done_mutex);
  done_cv.wait(guard, [&] { return done; });
}

void AppLifecycle::WatchSigterm() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A pipe that already exists means the watch is set up, so repeated calls do nothing.
    if (pipe_[0] >= 0) return;
    if (pipe(pipe_) != 0) return;
    // A full pipe then makes the handler's write fail instead of blocking inside the signal.
    fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  }
  g_sigterm_pipe.store(pipe_[1]);
  int read_end = pipe_[0];
  std::thread reader([this, read_end] {
    pthread_setname_np(pthread_self(), "AppSigterm");
    char byte = 0;
    while (read(read_end, &byte, 1) == 1) PostWillTerminate();
  });
  reader.detach();
  struct sigaction action = {};
  action.sa_handler = OnSigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace rtc
}  // namespace kelto
