// pellum's sockets against libzmq over loopback TCP, side by side in one program.
//
//   zmtp_vs_libzmq [--rounds N] [--seconds S] [--threads N] [--workload TEXT] [--column TEXT]
//                  [--settle S]
//
// --workload and --column keep only the workloads and columns whose names contain TEXT (for a
// profiler); the table then shows zero for what did not run.
//
// Each workload runs between a connecting DEALER and an accepting peer: pellum's `Dealer` against
// its `Peer` greeting as ROUTER, and libzmq's DEALER against a libzmq DEALER. The connecting side
// sends a batch of messages; the accepting side counts them and echoes the last one of each batch,
// which the sender awaits before the next batch. A batch of one is a ping-pong round trip.
//
// pellum runs in two execution models: each side on an io_context of its own run by one thread,
// and each side on an io_context shared by a pool of threads (the gateway's model). libzmq runs
// each side in a context of its own (one I/O thread each) with one application thread per side.
// Rounds are interleaved, the column that goes first changing from round to round, and the median
// of each figure is printed with pellum's over libzmq's (of the figure shown: a rate, or the time
// of a round trip), then the process's resident size idle, at its peak and --settle seconds (10)
// after the load.

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "pellum/socket.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using pellum::Bytes;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

namespace {

struct Workload {
  std::string name;
  std::vector<std::size_t> frames;  // body size of each frame
  int batch;                        // messages per echoed batch; 1 is a round trip
};

struct Outcome {
  double messages_per_second = 0;
  std::string error;
};

// A message nobody sends as payload: it ends the accepting side's loop.
const std::string stop_word = "stop!";

std::vector<std::string> bodies(const Workload& w) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < w.frames.size(); ++i) {
    out.emplace_back(w.frames[i], static_cast<char>('a' + i));
  }
  return out;
}

// ---- libzmq ----

struct ZmqMessage {
  std::vector<zmq_msg_t> parts;
  ZmqMessage() = default;
  ZmqMessage(const ZmqMessage&) = delete;
  ~ZmqMessage() { clear(); }
  void clear() {
    for (auto& p : parts) zmq_msg_close(&p);
    parts.clear();
  }
};

bool zmq_recv_message(void* s, ZmqMessage& m) {
  m.clear();
  for (;;) {
    m.parts.emplace_back();
    zmq_msg_init(&m.parts.back());
    if (zmq_msg_recv(&m.parts.back(), s, 0) < 0) return false;
    if (!zmq_msg_more(&m.parts.back())) return true;
  }
}

bool zmq_send_message(void* s, ZmqMessage& m) {
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    if (zmq_msg_send(&m.parts[i], s, i + 1 < m.parts.size() ? ZMQ_SNDMORE : 0) < 0) return false;
  }
  m.parts.clear();  // sent messages belong to libzmq now
  return true;
}

bool zmq_send_bodies(void* s, const std::vector<std::string>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    int flags = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
    if (zmq_send(s, frames[i].data(), frames[i].size(), flags) < 0) return false;
  }
  return true;
}

bool is_stop(const ZmqMessage& m) {
  if (m.parts.size() != 1) return false;
  auto* p = const_cast<zmq_msg_t*>(&m.parts[0]);
  return zmq_msg_size(p) == stop_word.size() &&
         std::memcmp(zmq_msg_data(p), stop_word.data(), stop_word.size()) == 0;
}

Outcome run_libzmq(const Workload& w, double seconds) {
  void* server_ctx = zmq_ctx_new();
  void* client_ctx = zmq_ctx_new();
  void* server = zmq_socket(server_ctx, ZMQ_DEALER);
  void* client = zmq_socket(client_ctx, ZMQ_DEALER);
  int zero = 0;
  zmq_setsockopt(server, ZMQ_LINGER, &zero, sizeof zero);
  zmq_setsockopt(client, ZMQ_LINGER, &zero, sizeof zero);
  Outcome out;
  char endpoint[256] = {};
  std::size_t len = sizeof endpoint;
  if (zmq_bind(server, "tcp://127.0.0.1:*") != 0 ||
      zmq_getsockopt(server, ZMQ_LAST_ENDPOINT, endpoint, &len) != 0 ||
      zmq_connect(client, endpoint) != 0) {
    out.error = zmq_strerror(zmq_errno());
  } else {
    std::thread echo([&] {
      ZmqMessage m;
      for (long count = 1;; ++count) {
        if (!zmq_recv_message(server, m)) return;
        bool stop = is_stop(m);
        if ((stop || count % w.batch == 0) && !zmq_send_message(server, m)) return;
        if (stop) return;
      }
    });
    auto frames = bodies(w);
    ZmqMessage ack;
    long sent = 0;
    auto start = Clock::now();
    auto end = start;
    bool ok = true;
    do {
      for (int i = 0; i < w.batch && ok; ++i) ok = zmq_send_bodies(client, frames);
      ok = ok && zmq_recv_message(client, ack);
      sent += w.batch;
      end = Clock::now();
    } while (ok && end - start < std::chrono::duration<double>(seconds));
    ok = ok && zmq_send_bodies(client, {stop_word}) && zmq_recv_message(client, ack);
    if (!ok) out.error = zmq_strerror(zmq_errno());
    echo.join();
    out.messages_per_second = sent / std::chrono::duration<double>(end - start).count();
  }
  zmq_close(client);
  zmq_close(server);
  zmq_ctx_term(client_ctx);
  zmq_ctx_term(server_ctx);
  return out;
}

// ---- pellum ----

// An io_context run by `threads` threads until it is destroyed.
class Runtime {
 public:
  explicit Runtime(int threads) : io_(threads), guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : pool_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> pool_;
};

bool is_stop(const pellum::socket::Message& m) {
  return m.size() == 1 && m[0] == stop_word;
}

awaitable<void> pellum_echo(tcp::acceptor& acceptor, int batch) {
  auto peer =
      co_await pellum::socket::Peer::router(co_await acceptor.async_accept(asio::use_awaitable));
  if (!peer) co_return;
  auto [reader, writer] = std::move(*peer).split();
  for (long count = 1;; ++count) {
    auto in = co_await reader.recv();
    if (!in) co_return;
    auto* m = std::get_if<pellum::socket::Message>(&*in);
    if (m == nullptr) continue;
    bool stop = is_stop(*m);
    if (stop || count % batch == 0) {
      if (!co_await writer.send(std::move(*m))) co_return;
    }
    if (stop) co_return;
  }
}

awaitable<Outcome> pellum_drive(std::string address, const Workload& w, double seconds) {
  Outcome out;
  auto dealer = co_await pellum::socket::Dealer::connect(address, std::nullopt);
  if (!dealer) {
    out.error = dealer.error().message();
    co_return out;
  }
  std::vector<Bytes> frames;
  for (const auto& b : bodies(w)) frames.push_back(Bytes::copy(b));
  long sent = 0;
  auto start = Clock::now();
  auto end = start;
  for (;;) {
    for (int i = 0; i < w.batch; ++i) {
      auto r = co_await dealer->send(frames);
      if (!r) {
        out.error = r.error().message();
        co_return out;
      }
    }
    auto ack = co_await dealer->recv_multipart();
    if (!ack) {
      out.error = ack.error().message();
      co_return out;
    }
    sent += w.batch;
    end = Clock::now();
    if (end - start >= std::chrono::duration<double>(seconds)) break;
  }
  std::vector<Bytes> stop{Bytes::copy(stop_word)};
  (void)co_await dealer->send(std::move(stop));
  (void)co_await dealer->recv_multipart();
  out.messages_per_second = sent / std::chrono::duration<double>(end - start).count();
  co_return out;
}

Outcome run_pellum(const Workload& w, double seconds, int threads) {
  Runtime server(threads);
  Runtime client(threads);
  tcp::acceptor acceptor(server.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto served = asio::co_spawn(server.io(), pellum_echo(acceptor, w.batch), asio::use_future);
  auto outcome = asio::co_spawn(client.io(), pellum_drive(address, w, seconds), asio::use_future);
  auto result = outcome.get();
  served.get();
  return result;
}

// ---- report ----

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string rate(const Workload& w, double per_second) {
  if (w.batch == 1) return fmt::format("{:.1f} µs", 1e6 / per_second);
  std::size_t bytes = 0;
  for (auto f : w.frames) bytes += f;
  if (bytes >= 4096) return fmt::format("{:.0f} MB/s", per_second * bytes / 1e6);
  return fmt::format("{:.0f} k/s", per_second / 1e3);
}

}  // namespace

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
long status_kib(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kib;
}

int main(int argc, char** argv) {
  const long idle_kib = status_kib("VmRSS");
  double settle = 10;
  int rounds = 5;
  double seconds = 0.5;
  int threads = 4;
  std::string only_workload;
  std::string only_column;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--seconds") {
      seconds = std::max(0.05, std::atof(argv[i + 1]));
    } else if (flag == "--threads") {
      threads = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--workload") {
      only_workload = argv[i + 1];
    } else if (flag == "--column") {
      only_column = argv[i + 1];
    } else if (flag == "--settle") {
      settle = std::max(0.0, std::atof(argv[i + 1]));
    } else {
      std::fprintf(stderr,
                   "usage: zmtp_vs_libzmq [--rounds N] [--seconds S] [--threads N] "
                   "[--workload TEXT] [--column TEXT] [--settle S]\n");
      return 2;
    }
  }
  const std::vector<Workload> workloads = {
      {"3 frames, 200 B, batches of 512", {16, 56, 128}, 512},
      {"1 frame, 64 B, batches of 512", {64}, 512},
      {"1 frame, 64 KiB, batches of 512", {64 * 1024}, 512},
      {"ping-pong, 1 frame, 64 B", {64}, 1},
  };
  struct Column {
    std::string name;
    std::function<Outcome(const Workload&)> run;
  };
  const std::vector<Column> columns = {
      {"libzmq", [&](const Workload& w) { return run_libzmq(w, seconds); }},
      {"pellum 1 thread", [&](const Workload& w) { return run_pellum(w, seconds, 1); }},
      {fmt::format("pellum pool {}", threads),
       [&](const Workload& w) { return run_pellum(w, seconds, threads); }},
  };
  // figures[workload][column] over the rounds
  std::vector<std::vector<std::vector<double>>> figures(
      workloads.size(), std::vector<std::vector<double>>(columns.size()));
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t wi = 0; wi < workloads.size(); ++wi) {
      for (std::size_t k = 0; k < columns.size(); ++k) {
        // Each column goes first in turn, so that drift of the machine touches all alike.
        const std::size_t ci = (k + static_cast<std::size_t>(r)) % columns.size();
        if (workloads[wi].name.find(only_workload) == std::string::npos ||
            columns[ci].name.find(only_column) == std::string::npos) {
          continue;
        }
        auto o = columns[ci].run(workloads[wi]);
        if (!o.error.empty()) {
          std::fprintf(stderr, "%s, %s: %s\n", workloads[wi].name.c_str(), columns[ci].name.c_str(),
                       o.error.c_str());
          return 1;
        }
        figures[wi][ci].push_back(o.messages_per_second);
      }
    }
  }
  std::printf(
      "median of %d interleaved rounds of %.2f s; messages per second, MB/s of payload, or "
      "µs per round trip; ratio = pellum / libzmq of the figure shown: pellum is faster above 1 "
      "for rates, below 1 for round trips\n\n",
      rounds, seconds);
  std::string head = fmt::format("{:<34}", "workload");
  for (std::size_t ci = 0; ci < columns.size(); ++ci) {
    head += fmt::format(" {:>16}", columns[ci].name);
    if (ci > 0) head += fmt::format(" {:>6}", "ratio");
  }
  std::printf("%s\n", head.c_str());
  for (std::size_t wi = 0; wi < workloads.size(); ++wi) {
    const auto& w = workloads[wi];
    std::string line = fmt::format("{:<34}", w.name);
    double base = median(figures[wi][0]);
    for (std::size_t ci = 0; ci < columns.size(); ++ci) {
      double m = median(figures[wi][ci]);
      line += fmt::format(" {:>16}", rate(w, m));
      // Round trips are shown as times: their ratio is of times too.
      if (ci > 0) line += fmt::format(" {:>6.2f}", w.batch == 1 ? base / m : m / base);
    }
    std::printf("%s\n", line.c_str());
  }
  // Both libraries run in this one process (no gateway is involved), so this is their sum.
  const long peak_kib = status_kib("VmHWM");
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  std::printf("\nresident size of this process (KiB): idle %ld, peak %ld, %.0f s after %ld\n",
              idle_kib, peak_kib, settle, status_kib("VmRSS"));
  return 0;
}
