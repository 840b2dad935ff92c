// The client libraries the server links, and the system calls it makes, each called the way
// that waits: on a carrier every marked line blocks it until a peer, a child or a lock answers.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/process/child.hpp>
#include <boost/process/system.hpp>
#include <curl/curl.h>
#include <hiredis/hiredis.h>
#include <mariadb/mysql.h>
#include <memory>
#include <mutex>
#include <postgresql/libpq-fe.h>
#include <soci/soci.h>
#include <sqlite3.h>
#include <string>

namespace vesk::github {

void http_transfer(CURL* handle, CURLM* many) {
  curl_easy_perform(handle);  // expect: curl
  int ready = 0;
  curl_multi_poll(many, nullptr, 0, 100, &ready);  // expect: curl
}

void redis_calls(redisContext* c) {
  redisContext* fresh = redisConnect("127.0.0.1", 6379);  // expect: redis
  redisFree(fresh);  // only frees
  void* reply = redisCommand(c, "PING");  // expect: redis
  freeReplyObject(reply);
  redisAppendCommand(c, "PING");  // only buffers
  redisGetReply(c, &reply);  // expect: redis
}

void postgres_calls(PGconn* conn) {
  PGconn* fresh = PQconnectdb("host=127.0.0.1");  // expect: postgres
  PQfinish(fresh);
  PQclear(PQexec(conn, "SELECT 1"));  // expect: postgres
  PQsendQuery(conn, "SELECT 1");  // only sends
  PQclear(PQgetResult(conn));  // expect: postgres
}

void mariadb_calls(MYSQL* m) {
  mysql_real_connect(m, "127.0.0.1", "u", "p", "db", 3306, nullptr, 0);  // expect: mysql
  mysql_query(m, "SELECT 1");  // expect: mysql
  (void)mysql_errno(m);  // reads what the last call left
}

void sqlite_calls(sqlite3* db, sqlite3_stmt* statement) {
  sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr);  // expect: sqlite
  sqlite3_step(statement);  // expect: sqlite
  sqlite3_reset(statement);  // no I/O
}

void soci_calls(soci::session& sql, soci::statement& st) {
  soci::session opened("sqlite3", "db=:memory:");  // expect: soci
  auto held = std::make_unique<soci::session>("sqlite3", "db=:memory:");  // expect: soci
  auto empty = std::make_unique<soci::session>();  // not connected yet
  soci::session later;  // not connected yet
  later.open("sqlite3", "db=:memory:");  // expect: soci
  sql << "DELETE FROM t";  // expect: soci
  st.execute(true);  // expect: soci
}

void descriptor_io(int fd, sockaddr* peer, socklen_t length) {
  char buffer[64];
  ::read(fd, buffer, sizeof buffer);  // expect: io
  ::recv(fd, buffer, sizeof buffer, 0);  // expect: io
  ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);  // asks not to wait
  ::accept(fd, peer, &length);  // expect: io
  ::connect(fd, peer, length);  // expect: io
}

void record_locks(int fd, flock* range) {
  ::fcntl(fd, F_SETLKW, range);  // expect: io
  ::fcntl(fd, F_SETLK, range);  // fails at once when taken
}

void child_processes() {
  boost::process::system("true");  // expect: io
  boost::process::child running("true");
  running.wait();  // expect: io
}

std::once_flag made;
void once_only() {
  std::call_once(made, [] {});  // expect: wait
}

void pools() {
  boost::asio::thread_pool joined_when_gone(2);  // expect: wait
}

void tls(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
  stream.shutdown();  // expect: asio
  stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both);  // a socket's shutdown waits for nothing
}

}  // namespace vesk::github
