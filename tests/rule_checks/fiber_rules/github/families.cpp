// Each marked line waits through a call of a blocking family: descriptor reads and writes in all
// their forms, stdio and iostream reads, message queues and System V semaphores, an open that
// waits for a FIFO's other end, raw system calls, C11 threads, joining thread objects, socket
// iostreams and spins on an exchange. The check must name every one.
#include <fcntl.h>
#include <linux/futex.h>
#include <mqueue.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <threads.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/scoped_thread.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "host/runtime/blocking.hpp"

namespace vesk::github {

void descriptors(int fd, iovec* parts, mmsghdr* messages) {
  char buffer[16];
  ::pread(fd, buffer, sizeof buffer, 0);  // expect: io
  ::preadv(fd, parts, 1, 0);  // expect: io
  ::write(fd, buffer, sizeof buffer);  // expect: io
  ::send(fd, buffer, sizeof buffer, 0);  // expect: io
  ::send(fd, buffer, sizeof buffer, MSG_DONTWAIT);  // asked not to wait
  ::recvmmsg(fd, messages, 1, 0, nullptr);  // expect: io
}

void stdio_and_streams(std::FILE* file) {
  char line[64];
  std::fgets(line, sizeof line, stdin);  // expect: io
  std::fread(line, 1, sizeof line, file);  // expect: io
  std::FILE* opened = std::fopen("/run/vesk/pipe", "r");  // expect: io
  std::ifstream settings("/etc/vesk.conf");  // expect: io
  std::string text;
  std::getline(std::cin, text);  // expect: io
  (void)opened;
}

void messages(int queue, mqd_t posix_queue, int semaphores, sembuf* operations) {
  char message[64];
  ::msgrcv(queue, message, sizeof message, 0, 0);  // expect: io
  ::mq_receive(posix_queue, message, sizeof message, nullptr);  // expect: io
  ::semop(semaphores, operations, 1);  // expect: semaphore
}

void on_a_lane() {
  // A lane's lambda may read a file: its thread is no carrier.
  vesk::host::runtime::run_blocking([] {
    std::ifstream settings("/etc/vesk.conf");
    return settings.good();
  });
}

void opens() {
  int fifo = ::open("/run/vesk/fifo", O_RDONLY);  // expect: io
  int quick = ::open("/run/vesk/fifo", O_RDONLY | O_NONBLOCK);  // asked not to wait
  int folder = ::openat(AT_FDCWD, "/run/vesk", O_RDONLY | O_DIRECTORY);  // a directory: no other end
  int fresh = ::open("/run/vesk/new", O_WRONLY | O_CREAT | O_EXCL, 0600);  // made here: no FIFO
  (void)fifo, (void)quick, (void)folder, (void)fresh;
}

void raw_system_calls(int* word, long number) {
  timespec tenth{0, 100000000};
  ::syscall(SYS_nanosleep, &tenth, nullptr);  // expect: io
  ::syscall(SYS_futex, word, FUTEX_WAIT, 0, nullptr, nullptr, 0);  // expect: io
  ::syscall(number, 0);  // expect: io
  ::syscall(SYS_gettid);  // returns at once
  // The same calls by the kernel's numbers (x86-64's), however spelled, and those only x86-64 has.
  char buffer[16];
  ::syscall(__NR_read, 0, buffer, sizeof buffer);  // expect: io
  ::syscall(35, &tenth, nullptr);  // expect: io
  ::syscall(SYS_epoll_wait_old, 3, nullptr, 1, -1);  // expect: io
  ::syscall(215, 3, nullptr, 1, -1);  // expect: io
  ::syscall(SYS_rt_sigtimedwait, nullptr, nullptr, nullptr, 8);  // expect: io
  // A record lock waits for its holder by number as by name; reading the flags does not.
  flock range{};
  ::syscall(SYS_fcntl, 0, F_SETLKW, &range);  // expect: io
  ::syscall(SYS_fcntl, 0, F_GETFL);  // returns at once
}

void c11_threads(mtx_t* lock, cnd_t* ready, thrd_t worker) {
  mtx_lock(lock);  // expect: mutex
  cnd_wait(ready, lock);  // expect: condition_variable
  thrd_join(worker, nullptr);  // expect: wait
}

void joining_objects(boost::asio::ip::tcp::endpoint peer) {
  boost::scoped_thread<> scoped{boost::thread([] {})};  // expect: wait
  boost::asio::ip::tcp::iostream stream(peer);  // expect: asio
}

std::atomic<bool> taken{false};
void spins() {
  while (taken.exchange(true, std::memory_order_acquire)) {  // expect: wait
  }
  bool expected = false;
  while (!taken.compare_exchange_weak(expected, true)) {  // expect: wait
    expected = false;
  }
  int seen = 0;
  std::atomic<int> counter{0};
  while (!counter.compare_exchange_weak(seen, seen + 1)) {  // an update retried: no wait
  }
  taken.store(false);
}

}  // namespace vesk::github
