#include "web/http_connection_impl.hpp"

#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/spool.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/runtime/work_context.hpp"

#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

namespace vesk::web::http_transport {

// Sends `first` then `second` without waiting, in one call while the
// kernel takes them; how many bytes it took.
std::size_t Connection::send_now(std::string_view first, std::string_view second) {
  const int fd = socket_.native_handle();
  const std::size_t size = first.size() + second.size();
  std::size_t sent = 0;
  while (sent < size) {
    const auto [head, tail] = unsent_of(first, second, sent);
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(tail.data()), tail.size()}};
    msghdr message{};
    message.msg_iov = head.empty() ? parts + 1 : parts;
    message.msg_iovlen = head.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the rest (or the failure) is the socket share's to handle
    }
  }
  handed_to_kernel(sent);
  return sent;
}

// On the route's carrier: the head goes out at once, then every chunk as the
// producer writes it (a stream of events cannot wait for the next one).
void Connection::stream_answer(Response response, RequestUnderWay& under_way) {
  std::string head;
  write_head(response, request_, outgoing_.shape, head);
  auto producer = std::move(response.stream);
  bool ok = write_from_route(std::move(head));
  if (ok) {
    try {
      producer([this, &ok](std::string_view chunk) {
        // An empty chunk would end the chunked body early.
        if (chunk.empty() || !ok) return ok;
        char size[20];
        const auto end = std::to_chars(size, size + sizeof(size), chunk.size(), 16).ptr;
        std::string framed;
        framed.reserve(chunk.size() + 32);
        framed.append(size, end).append("\r\n").append(chunk).append("\r\n");
        ok = write_from_route(std::move(framed));
        return ok;
      });
      // The stream's work is done: the request ends before its last chunk
      // goes out (run_route says why).
      under_way.release();
      if (ok) ok = write_from_route("0\r\n\r\n");
    } catch (...) {
      // The peer must see a cut transfer, never a complete-looking one.
      host::logger("web")->error("streamed answer failed; connection aborted");
      ok = false;
    }
  }
  hand_back(HandedBack::route_done, [ok](Connection& connection) {
    if (ok) {
      connection.finish_request();
    } else {
      connection.close_now();
    }
  });
}

// Writes from a route fiber, waiting (without holding its carrier) until
// the socket share has sent it.
bool Connection::write_from_route(std::string bytes) {
  host::runtime::Permit held(host::runtime::HeldFor::answer, memory_owner_);
  held.grow_admitted(bytes.capacity());
  struct Sent {
    host::runtime::ThreadMutex mutex;
    host::runtime::Condition done;
    std::optional<bool> ok;
    void finish(bool value) {
      // Under the lock: the waiter may return, and this go, once it sees `ok`.
      std::lock_guard lock(mutex);
      ok = value;
      done.notify_all();
    }
  } sent;
  asio::post(socket_share_.context, [this, &bytes, &sent] {
    if (phase_.is(Phase::closed)) {
      sent.finish(false);
      return;
    }
    phase_.enter(Phase::writing);
    mark_answer_start();
    begin_answer_write();
    write_rest(bytes, {}, [this, &sent](beast::error_code ec) {
      // The producer may take its time before the next chunk.
      if (!ec) clear_deadline();
      sent.finish(!ec);
    });
  });
  std::unique_lock lock(sent.mutex);
  sent.done.wait(lock, [&] { return sent.ok.has_value(); });
  return *sent.ok;
}

// Writes the head of `response` into the connection's kept room and takes
// its body as it is, without copying it beside the head: a body made for
// this request moves in, a shared one is only referred to.
void Connection::prepare_answer(Response& response) {
  outgoing_.head.clear();
  write_head(response, request_, outgoing_.shape, outgoing_.head);
  if (!answer_has_body(response, outgoing_.shape)) {
    give_back_room(response.body);
    outgoing_.body = {};
    return;
  }
  if (response.shared_body) {
    outgoing_.shared_body = std::move(response.shared_body);
    outgoing_.body = *outgoing_.shared_body;
  } else {
    outgoing_.owned_body = std::move(response.body);
    outgoing_.body = outgoing_.owned_body;
  }
}

// In the socket share: the transport's own answers, and a check's refusal.
// Its head is written in the request's context, as a route's is, so what
// that logs names the request (none before its head is read).
void Connection::answer(Response response) {
  // Answered here, the request's route never runs: its body goes now, not
  // once a slow peer has read the answer.
  give_back_room(request_.body);
  body_.let_go();
  {
    std::optional<host::runtime::ContextScope> scope;
    if (std::optional<host::runtime::WorkContext> context = request_context()) scope.emplace(std::move(*context));
    prepare_answer(response);
  }
  mark_answer_start();
  write_answer(0);
}

// Answers and ends the connection; unread request bytes are drained for a
// moment so the answer is not lost to a reset.
void Connection::answer_and_close(Response response) {
  keep_alive_ = false;
  outgoing_.shape.keep_alive = false;
  linger_after_ = true;
  answer(std::move(response));
}

// Sends what is left of the answer (its head, then its body in memory, then
// its spooled rest) from the socket share. Each piece the peer takes starts
// the write time anew: an answer ends by that time or by its peer, never for
// being read slowly.
void Connection::write_answer(std::size_t already_sent) {
  if (phase_.is(Phase::closed)) return;
  // Made by work already admitted: counted until written, never refused.
  if (outgoing_.held.bytes() == 0) outgoing_.held.grow_admitted(outgoing_.room());
  phase_.enter(Phase::writing);
  begin_answer_write();
  // Most answers fit in what the kernel takes at once: those are done
  // without a reactor operation.
  const auto [first, second] = unsent_of(outgoing_.head, outgoing_.body, already_sent);
  const std::size_t sent = already_sent + send_now(first, second);
  if (sent == outgoing_.size()) {
    if (outgoing_.spooled) {
      send_spooled();
    } else {
      asio::post(socket_share_.context, [self = shared_from_this()] { self->finish_request(); });
    }
    return;
  }
  const auto [head, body] = unsent_of(outgoing_.head, outgoing_.body, sent);
  write_rest(head, body, [this](beast::error_code ec) {
    if (ec) {
      close_now();
      return;
    }
    if (outgoing_.spooled) {
      send_spooled();
    } else {
      finish_request();
    }
  });
}

// On the route's carrier, once the kernel took `sent` bytes of the answer
// and not the rest: a body made for this answer whose unsent part is more
// than a small piece moves that part to a spool file, and the memory it held
// is given back at once, so a peer that reads slowly, or not at all, holds
// disk rather than memory until its write time is up. Returns how much of
// what stays in memory (the head, a body that was not moved) is sent. With
// no room on disk, or no descriptor to spare for a file, the answer waits
// in memory, counted there as before: it was admitted, so it is sent either
// way.
std::size_t Connection::spool_rest(std::size_t sent) {
  const std::size_t head_size = outgoing_.head.size();
  const std::size_t body_sent = sent > head_size ? sent - head_size : 0;
  // A shared body is held once for all its answers: moving it saves nothing.
  if (outgoing_.owned_body.empty() || outgoing_.body.size() - body_sent <= kAnswerPieceBytes) return sent;
  try {
    host::runtime::SpoolFile file = host::runtime::spool().create(memory_owner_, host::runtime::HeldFor::answer,
                                                                  server_.take_spool_file_slot());
    file.append(outgoing_.body.substr(body_sent));
    outgoing_.spooled = std::move(file);
  } catch (const host::runtime::WorkRefused&) {
    return sent;  // the spool is full, or no descriptor is to spare (counted and logged there)
  } catch (const host::runtime::WorkStopped&) {
    return sent;  // the peer left: the write finds out
  } catch (const std::exception& e) {
    host::logger("web")->warn("an answer could not be spooled, so it waits in memory: {}", e.what());
    return sent;
  }
  outgoing_.spooled_sent = 0;
  outgoing_.spooled_ready = 0;
  outgoing_.body = {};
  give_back_room(outgoing_.owned_body);
  outgoing_.held.shrink(outgoing_.held.bytes() - std::min(outgoing_.held.bytes(), outgoing_.room()));
  return std::min(sent, head_size);
}

// In the socket share: sends the spooled rest of the answer straight from
// its file as the socket takes it (the kernel copies from the file's pages;
// the socket does not block, so each call takes what fits now and never
// waits for the peer), waiting for the socket to be writable in between.
// Only pages found in memory are sent from here: a window of the file not in
// the page cache is read into it on the spool's lane first, so a slow disk
// holds up this answer alone, never the share's other connections. A fast
// reader's file, just written, is in memory: it pays one question to the
// kernel per window and per wait, not a hop to the lane. The file goes as
// soon as it is sent.
void Connection::send_spooled() {
  if (phase_.is(Phase::closed)) return;
  const int fd = socket_.native_handle();
  std::size_t this_turn = 0;
  while (outgoing_.spooled_sent < outgoing_.spooled.size()) {
    if (this_turn >= kSpooledTurnBytes) {
      // A reader as fast as the loopback: the share's other connections
      // get their turn before the next piece.
      asio::post(socket_share_.context, [self = shared_from_this()] { self->send_spooled(); });
      return;
    }
    if (outgoing_.spooled_ready <= outgoing_.spooled_sent) {
      const auto window = static_cast<std::size_t>(
          std::min<std::uint64_t>(kSpooledWindowBytes, outgoing_.spooled.size() - outgoing_.spooled_sent));
      if (!outgoing_.spooled.resident(outgoing_.spooled_sent, window)) {
        load_spooled(window);
        return;
      }
      outgoing_.spooled_ready = outgoing_.spooled_sent + window;
    }
    std::size_t n = 0;
    try {
      n = outgoing_.spooled.send_to(fd, outgoing_.spooled_sent, outgoing_.spooled_ready - outgoing_.spooled_sent);
    } catch (const std::exception&) {
      close_now();  // the peer is gone
      return;
    }
    if (n == 0) {
      // The pages found in memory may be dropped while the peer makes the
      // answer wait: they are asked after again once it reads.
      outgoing_.spooled_ready = outgoing_.spooled_sent;
      socket_.async_wait(tcp::socket::wait_write,
                         in_storage(io_storage_, [self = shared_from_this()](beast::error_code ec) {
                           if (self->phase_.is(Phase::closed)) return;
                           if (ec) {
                             self->close_now();
                             return;
                           }
                           self->send_spooled();
                         }));
      return;
    }
    outgoing_.spooled_sent += n;
    this_turn += n;
    handed_to_kernel(n);
    took_answer_bytes();
  }
  outgoing_.spooled = host::runtime::SpoolFile();
  finish_request();
}

// In the socket share: reads the next `window` bytes of the spooled answer
// into the page cache on the spool's lane, from a job on a carrier, then
// sends on from here. The file is the job's meanwhile, so a connection
// closed while the disk is read leaves it open under the read, and it goes
// when the job is done.
void Connection::load_spooled(std::size_t window) {
  auto file = std::make_shared<host::runtime::SpoolFile>(std::move(outgoing_.spooled));
  const std::uint64_t from = outgoing_.spooled_sent;
  const bool queued = server_.executor->try_run_after_handler([self = shared_from_this(), file, from, window] {
    bool loaded = true;
    try {
      file->load(from, window);
    } catch (const std::exception& e) {
      host::logger("web")->warn("a spooled answer could not be read from the disk: {}", e.what());
      loaded = false;
    }
    self->hand_back(HandedBack::answer_loaded, [file, from, window, loaded](Connection& connection) {
      connection.outgoing_.spooled = std::move(*file);
      if (!loaded) {
        connection.close_now();  // the peer must see a cut transfer
        return;
      }
      connection.outgoing_.spooled_ready = from + window;
      connection.send_spooled();
    });
  });
  if (queued) return;
  // The executor takes no more work (overloaded, or stopping): an answer
  // admitted is sent all the same, from here, as the disk gives it.
  outgoing_.spooled = std::move(*file);
  outgoing_.spooled_ready = from + window;
  send_spooled();
}

}  // namespace vesk::web::http_transport
