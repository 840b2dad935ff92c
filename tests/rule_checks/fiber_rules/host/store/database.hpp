#pragma once
// The store's statements run on its lane: a transaction's body gets the Connection there.
#include <functional>

namespace vesk::host::store {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual void execute(const char* sql) = 0;
};

class Database {
 public:
  template <class Fn>
  void transaction(Fn&& fn) {
    run_transaction([&](Connection& c) { fn(c); });
  }

 private:
  void run_transaction(const std::function<void(Connection&)>& body);
};

}  // namespace vesk::host::store
