// Each marked line blocks or pins its thread through what the call does,
// whichever library spells it; the check must name every one.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/thread/tss.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "host/runtime/lock_alias.hpp"
#include "host/runtime/lock_wrapper.hpp"
#include "host/runtime/mutex.hpp"

namespace vesk::github {

void locks_of_allowed_code(std::mutex& other) {  // expect: mutex
  std::scoped_lock both(host::runtime::shared_lock_of_runtime(), other);  // expect: mutex
  std::lock(host::runtime::shared_lock_of_runtime(), other);  // expect: mutex
  auto held = std::unique_lock(host::runtime::shared_lock_of_runtime());  // expect: mutex
  held.unlock();  // expect: mutex
}

void boost_locks() {
  boost::mutex plain;  // expect: mutex
  boost::shared_mutex shared;  // expect: mutex
  shared.lock_shared();  // expect: mutex
  boost::condition_variable woken;  // expect: condition_variable
  boost::unique_lock<boost::mutex> held(plain);  // expect: mutex
  woken.wait(held);  // expect: condition_variable
  boost::this_thread::sleep_for(boost::chrono::milliseconds(1));  // expect: sleep
}

void posix_condition(pthread_cond_t* ready, pthread_mutex_t* lock) {  // expect: condition_variable, mutex
  pthread_cond_wait(ready, lock);  // expect: condition_variable
}

void synchronous_asio(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                      const boost::asio::ip::tcp::endpoint& peer) {
  boost::asio::steady_timer timer(io, std::chrono::milliseconds(5));
  timer.wait();  // expect: asio
  socket.connect(peer);  // expect: asio
  char buffer[16];
  boost::asio::read(socket, boost::asio::buffer(buffer));  // expect: asio
  io.run();  // expect: asio
}

void polls_as_sleeps() {
  timeval tenth{0, 100000};
  ::select(0, nullptr, nullptr, nullptr, &tenth);  // expect: sleep
  ::poll(nullptr, 0, 100);  // expect: sleep
  ::poll(nullptr, 0, 0);  // a look, no wait
  ::pause();  // expect: sleep
}

using PollFunction = int (*)(pollfd*, nfds_t, int);
int poll_through_a_pointer(PollFunction given) {
  PollFunction chosen = &::poll;  // expect: sleep
  PollFunction plain = ::poll;  // expect: sleep
  return chosen(nullptr, 0, 100) + plain(nullptr, 0, 0) + given(nullptr, 0, 0);
}

void epoll_as_sleep(int watched, epoll_event* events) {
  ::epoll_wait(watched, events, 1, 100);  // expect: sleep
  ::epoll_wait(watched, events, 1, 0);  // a look, no wait
}

void signal_waits(const sigset_t& pipe) {
  const timespec no_wait{};
  sigtimedwait(&pipe, nullptr, &no_wait);  // takes a pending signal, no wait
  const timespec zero{0, 0};
  sigtimedwait(&pipe, nullptr, &zero);  // the same, spelled out
  const timespec tenth{0, 100000000};
  sigtimedwait(&pipe, nullptr, &tenth);  // expect: sleep
  timespec changeable{};
  sigtimedwait(&pipe, nullptr, &changeable);  // expect: sleep
}

pthread_key_t carrier_key;  // expect: thread_local
void posix_thread_storage(void* value) {
  pthread_key_create(&carrier_key, nullptr);  // expect: thread_local
  pthread_setspecific(carrier_key, value);  // expect: thread_local
}
boost::thread_specific_ptr<int> boost_slot;  // expect: thread_local
static __thread int gnu_slot;  // expect: thread_local
int read_slots() { return gnu_slot + host::runtime::carrier_slot; }  // expect: thread_local

int futures(std::future<int>& one, std::shared_future<int>& many) {
  many.wait();  // expect: wait
  int got = one.get();  // expect: wait
  return got + std::async([] { return 1; }).get();  // expect: wait
}

void joins(std::thread& worker, pthread_t posix) {
  worker.join();  // expect: wait
  std::jthread scoped([] {});  // expect: wait
  pthread_join(posix, nullptr);  // expect: wait
}

std::atomic_flag busy;
std::atomic<int> state{0};
void spins() {
  while (busy.test_and_set()) {  // expect: wait
  }
  state.wait(0);  // expect: wait
  if (busy.test_and_set()) busy.clear();  // taken once, no spin
}

void processes() {
  ::system("true");  // expect: io
  FILE* out = ::popen("true", "r");  // expect: io
  int status = 0;
  ::waitpid(-1, &status, 0);  // expect: io
  (void)out;
}

void wrappers(std::mutex& other) {  // expect: mutex
  host::runtime::Turnstile gate;  // expect: mutex
  gate.enter();  // expect: mutex
  host::runtime::hold(other);  // expect: mutex
  host::runtime::ThreadMutex fiber_safe;  // named as API: no report
  fiber_safe.lock();
  fiber_safe.unlock();
}

}  // namespace vesk::github
