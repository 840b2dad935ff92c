// The connection's statements block in soci; only a transaction's body, run on the store lane, gets one.
#include "host/store/database.hpp"

#include <soci/soci.h>

#include "host/runtime/blocking.hpp"

namespace vesk::host::store {

namespace {
class SociConnection final : public Connection {
 public:
  void execute(const char* sql) override { session_ << sql; }

 private:
  soci::session session_;
};
}  // namespace

void Database::run_transaction(const std::function<void(Connection&)>& body) {
  host::runtime::run_blocking([&] {
    SociConnection connection;
    body(connection);
  });
}

}  // namespace vesk::host::store
