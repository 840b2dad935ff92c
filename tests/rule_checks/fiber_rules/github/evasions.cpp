// Each marked line breaks a fiber rule in a way that no spelling of
// `std::mutex` gives away; the check must name every one.
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

#include "host/runtime/lock_alias.hpp"

#define PAUSE_A_LITTLE() std::this_thread::sleep_for(std::chrono::milliseconds(1))

namespace vesk::github {

vesk::host::runtime::Lock aliased;  // expect: mutex

namespace spelled_short {
using namespace std;
mutex plain;  // expect: mutex
}  // namespace spelled_short

pthread_mutex_t posix_lock = PTHREAD_MUTEX_INITIALIZER;  // expect: mutex
std::binary_semaphore ready{0};  // expect: semaphore
thread_local int per_carrier = 0;  // expect: thread_local

void condition_wait(std::unique_lock<std::mutex>& lock) {  // expect: mutex
  static std::condition_variable woken;  // expect: condition_variable
  woken.wait(lock);  // expect: condition_variable
}

void semaphore_wait() { ready.acquire(); }  // expect: semaphore

void route() {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // expect: sleep
  PAUSE_A_LITTLE();  // expect: sleep
  ::usleep(10);  // expect: sleep
  auto handed_out = &::sleep;  // expect: sleep
  (void)handed_out;
}

void lock_from_elsewhere() {
  host::runtime::shared_lock_of_runtime().lock();  // expect: mutex
  pthread_mutex_lock(&posix_lock);  // expect: mutex
}

void posix_semaphore(sem_t* semaphore) {  // expect: semaphore
  sem_wait(semaphore);  // expect: semaphore
}

}  // namespace vesk::github
