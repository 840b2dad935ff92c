#include "server/program.hpp"

#include "host/cache/cache_service.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/queue/queue_settings.hpp"
#include "host/queue/worker.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/work_in_flight.hpp"
#include "json/json.hpp"
#include "mcp_sign_in/vesk_token_mapper.hpp"
#include "server/command_line.hpp"
#include "server/connector_server.hpp"
#include "server/forget_unreadable_credentials.hpp"
#include "server/host_services.hpp"
#include "server/open_files_limit.hpp"
#include "server/shutdown_signals.hpp"
#include "web/http_server.hpp"
#include "web/server_settings.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <exception>
#include <ostream>
#include <thread>

namespace vesk::server {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr std::chrono::milliseconds kSignalPoll{200};
// How long a stop waits at least for the clean-up of the work it cut: a
// detached step's usual limit, and time for the cut work to reach its next
// wait. Past it, the stop waits as long as a detached step under way is within
// its own limit (a sandbox's creation, an authorization's completion, a token
// renewal), so what they record or undo is done before the process exits.
constexpr std::chrono::seconds kCleanUpLimit = host::runtime::kDetachedStepLimit + std::chrono::seconds(5);
// ...but never longer than this: the longest limit of a step that records an
// outside effect (an X removal's revocations and delete, 65 s) and time to
// end at it.
// Steps with longer limits (result callbacks retrying a receiver for minutes)
// are abandoned then, each named in the log.
constexpr std::chrono::seconds kLongestCleanUpWait{70};
// A worker stopped twice is stopped by hand: its tasks' clean-up gets less.
constexpr std::chrono::seconds kWorkerCleanUpLimit{4};

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Ends the process without taking anything down: what is logged is written out first.
[[noreturn]] void end_now(int status) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(nullptr);
  std::_Exit(status);
}

// Waits until the work cut by a stop (and the detached steps it started on
// its way out) has ended, as host::runtime::wait_for_work_in_flight allows; a
// further signal ends the process at once. False when work was still under
// way; the detached steps abandoned are named.
bool wait_for_clean_up(const ShutdownSignals& signals, const std::shared_ptr<spdlog::logger>& log) {
  const auto stopped_at = std::chrono::steady_clock::now();
  const bool ended = host::runtime::wait_for_work_in_flight(
      host::runtime::Deadline::after(kCleanUpLimit), host::runtime::Deadline::after(kLongestCleanUpWait), kSignalPoll,
      [&] {
        if (const auto again = signals.wait_for(std::chrono::milliseconds(0))) {
          log->warn("Received {} again, stopping at once", signal_name(*again));
          end_now(128 + *again);
        }
      });
  if (ended) return true;
  const auto waited =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stopped_at).count();
  log->warn("Clean-up still under way {} s after the stop: {} operations, {} detached steps", waited,
            host::runtime::work_in_flight(host::runtime::WorkKind::operation),
            host::runtime::work_in_flight(host::runtime::WorkKind::detached_step));
  const auto now = host::runtime::Deadline::Clock::now();
  for (const auto& step : host::runtime::detached_steps_under_way()) {
    const auto past = std::chrono::duration_cast<std::chrono::seconds>(now - step.until.when()).count();
    if (past >= 0) {
      log->warn("Abandoned detached step \"{}\", {} s past its limit", step.what, past);
    } else {
      log->warn("Abandoned detached step \"{}\", {} s before its limit", step.what, -past);
    }
  }
  return false;
}

std::shared_ptr<const host::ConfigService> load_settings() {
  auto config = std::make_shared<const host::ConfigService>();
  host::configure_logging(config->get_string("VESK_LOG_LEVEL", "info"));
  return config;
}

int serve(const ServeCommand& command, const PluginList& plugins) {
  // Before any thread exists, so every thread leaves the signals to the waiter.
  const ShutdownSignals signals;
  const auto config = load_settings();
  const std::string host = command.host.value_or(config->get_string("VESK_HOST", "127.0.0.1"));
  long port = command.port.value_or(-1);
  if (port < 0) {
    port = config->get_int("VESK_PORT", 8080);
    if (port < 0 || port > 65535) throw std::invalid_argument("VESK_PORT must be a port number from 0 to 65535");
  }
  const auto settings = web::ServerSettings::from_config(*config);
  // Before anything opens descriptors; the transport sizes its cap from it.
  (void)raise_open_files_limit();
  const PluginList all = plugins.expanded();
  HostServices services(config, all.credential_unused_connectors());
  ConnectorServer server(services, all);
  // Route functions share the process's one executor with fan-out and local tasks.
  web::HttpServer http(server.app(), settings, services.shared_executor());
  const int bound = http.start(host, static_cast<int>(port));
  const auto log = host::logger("server");
  log->info("Serving on http://{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, bound);
  log->info("Work beyond these bounds is turned away:\n{}", host::runtime::describe_shedding_points());
  const int signal = signals.wait();
  log->info("Received {}, finishing requests in progress (at most {} s)", signal_name(signal),
            settings.shutdown_grace_seconds);
  // The stop runs beside this thread, which keeps listening: a second signal
  // ends the process at once.
  std::atomic<bool> stopped{false};
  std::size_t cut = 0;
  std::thread stopper([&] {
    cut = http.stop();
    stopped = true;
  });
  while (!stopped) {
    if (const auto again = signals.wait_for(kSignalPoll)) {
      log->warn("Received {} again, stopping at once", signal_name(*again));
      end_now(128 + *again);
    }
  }
  stopper.join();
  // What still runs (cut requests, tasks run in the process) ends at its next
  // wait and runs its clean-up on the way out: a sandbox's kill, an upload's
  // cancel, a running mark's removal. Those are waited for, within a bound.
  host::runtime::cut_all_work();
  const bool ended = wait_for_clean_up(signals, log);
  if (cut > 0 || !ended) {
    // The routes cut off may never return, and the server, the executor and
    // the store would wait for them if they were taken down in order.
    log->warn("Stopped after cutting {} requests", cut);
    end_now(0);
  }
  log->info("Stopped");
  return 0;
}

int work(const PluginList& plugins, std::ostream& out) {
  const ShutdownSignals signals;
  const auto config = load_settings();
  auto queue_settings = host::queue::QueueSettings::from_config(*config);
  if (queue_settings.broker_url.empty()) {
    out << "The task queue is not configured (VESK_TASK_BROKER_URL is unset): in local mode tasks run inside "
           "the server.\n";
    return 0;
  }
  const PluginList all = plugins.expanded();
  HostServices services(config, all.credential_unused_connectors());
  // Plugins register their tasks while they are built, so the worker knows
  // every task name the servers may queue.
  const ConnectorServer server(services, all);
  host::queue::Worker worker(std::move(queue_settings), services.task_queue().shared_registry(),
                             services.shared_cache(), *config);
  std::atomic<bool> finished{false};
  std::exception_ptr failure;
  std::thread runner([&] {
    try {
      worker.run();
    } catch (...) {
      failure = std::current_exception();
    }
    finished = true;
  });
  const auto log = host::logger("server");
  bool stopping = false;
  while (!finished) {
    const auto signal = signals.wait_for(kSignalPoll);
    if (!signal) continue;
    if (!stopping) {
      log->info("Stopping the worker once its tasks in progress are done");
      worker.request_stop();
      stopping = true;
      continue;
    }
    // A second signal: the tasks in progress are cut, clear what they marked
    // on their way out and stay queued for another worker.
    log->warn("Received {} again, cutting the tasks in progress", signal_name(*signal));
    host::runtime::cut_all_work();
    (void)host::runtime::wait_until_no_work_in_flight(host::runtime::Deadline::after(kWorkerCleanUpLimit));
    end_now(128 + *signal);
  }
  runner.join();
  if (failure) std::rethrow_exception(failure);
  return 0;
}

int routes(const RoutesCommand& command, const PluginList& fixed_plugins, std::ostream& out, std::ostream& err) {
  const auto config = load_settings();
  const PluginList plugins = fixed_plugins.expanded();
  if (!plugins.contains(command.plugin)) {
    err << "unknown plugin \"" << command.plugin << "\"";
    if (!plugins.entries().empty()) {
      err << "; known plugins:";
      for (const auto& entry : plugins.entries()) err << ' ' << entry.name;
    }
    err << '\n';
    return kFailed;
  }
  HostServices services(config, plugins.credential_unused_connectors());
  const ConnectorServer server(services, plugins);
  out << json::pretty(server.http_handler().get_plugin_routes(*server.find_plugin(command.plugin))) << '\n';
  return 0;
}

int run(const Command& command, const PluginList& plugins, std::ostream& out, std::ostream& err) {
  if (const auto* serve_command = std::get_if<ServeCommand>(&command)) return serve(*serve_command, plugins);
  if (std::holds_alternative<WorkerCommand>(command)) return work(plugins, out);
  if (const auto* routes_command = std::get_if<RoutesCommand>(&command)) {
    return routes(*routes_command, plugins, out, err);
  }
  if (const auto* forget = std::get_if<ForgetUnreadableCredentialsCommand>(&command)) {
    // Builds only what it needs: the host services refuse to start on the very
    // credentials this is meant to forget.
    return forget_unreadable_credentials(*forget, *load_settings(), plugins, out, err);
  }
  HostServices services(load_settings());
  if (const auto* create = std::get_if<CreateClientCommand>(&command)) {
    out << services.create_client_service().create_client(create->name).api_key << '\n';
  } else if (const auto* user = std::get_if<CreateUserCommand>(&command)) {
    out << services.create_user_service().create_user(std::nullopt, user->identifier, user->email).id << '\n';
  } else if (const auto* token = std::get_if<CreateTokenCommand>(&command)) {
    const auto found = services.get_user_service().get_user(token->user_id);
    out << services.create_token_service().create_token(found, token->ttl).token << '\n';
  } else if (const auto* doomed = std::get_if<DeleteUserCommand>(&command)) {
    services.manage_user_service().delete_user(doomed->user_id);
  } else if (const auto* revoke = std::get_if<RevokeTokensCommand>(&command)) {
    (void)services.manage_user_service().revoke_tokens(revoke->user_id);
    // The token kept for the user's Google sign-in is among those just cut
    // off: with a shared cache, no server hands it out again. Revoked it is
    // either way (a server drops it at its next check), so a cache out of
    // reach does not fail the command.
    try {
      mcp_sign_in::VeskTokenMapper::forget_kept_token(services.cache(), revoke->user_id);
    } catch (const host::CacheError& e) {
      host::logger("server")->warn("The tokens are revoked; the one kept for the user's sign-in stays in the cache "
                                   "until a server finds it refused: {}",
                                   e.what());
    }
  }
  return 0;
}

}  // namespace

int run_program(std::span<const std::string> args, const PluginList& plugins, std::ostream& out, std::ostream& err) {
  Command command;
  try {
    command = parse_command_line(args);
  } catch (const UsageError& e) {
    err << "error: " << e.what() << "\n" << usage_text();
    return kUsage;
  }
  try {
    const int status = run(command, plugins, out, err);
    out.flush();
    return status;
  } catch (const host::VeskException& e) {
    err << "error: " << e.message() << '\n';
  } catch (const std::exception& e) {
    // Start-up failures (settings, store, keys) name the setting at fault and
    // never its value.
    err << "error: " << e.what() << '\n';
  }
  return kFailed;
}

}  // namespace vesk::server
