// Jupyter wire messages: encoding with signing, and decoding with verification and the replay
// check, of a typical iopub "stream" message (a line of output with its request as parent).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <velkin/wire.hpp>

namespace {

namespace json = platform::json;
using velkin::wire::Frames;
using velkin::wire::Message;
using velkin::wire::Session;

constexpr std::string_view key = "3c1e6a0f9b2d4e7c8a5f1b0d2c4e6a8f";

Message stream_message(const Session& s, const Message& parent, int i) {
  return s.message("stream",
                   json::Object{{"name", "stdout"},
                                {"text", "epoch " + std::to_string(i) +
                                             ": loss=0.04213 accuracy=0.9871 lr=0.001\n"}},
                   &parent);
}

Message request(const Session& s) {
  return s.message(
      "execute_request",
      json::Object{{"code", "train(model)"}, {"silent", false}, {"store_history", true}});
}

void BM_EncodeSign(benchmark::State& state) {
  Session s(state.range(0) != 0 ? key : "", "kernel");
  Message m = stream_message(s, request(s), 1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frames = s.encode(m);
    bytes = 0;
    for (const auto& f : *frames) bytes += f.size();
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["msg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSign)->ArgName("signed")->Arg(1)->Arg(0);

// More distinct messages than the replay set holds, so each one has been forgotten by the time
// the loop comes back to it and every decode does the full work.
const std::vector<Frames>& received(bool signed_) {
  static std::vector<Frames> sets[2];
  auto& frames = sets[signed_ ? 1 : 0];
  if (frames.empty()) {
    Session kernel(signed_ ? key : "", "kernel");
    Message parent = request(kernel);
    const std::size_t n = velkin::wire::replay_capacity + 4096;
    frames.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      frames.push_back(kernel.encode(stream_message(kernel, parent, static_cast<int>(i))).value());
  }
  return frames;
}

void BM_DecodeVerify(benchmark::State& state) {
  const bool signed_ = state.range(0) != 0;
  const auto& frames = received(signed_);
  Session gateway(signed_ ? key : "", "tolvar");
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const Frames& f = frames[i];
    if (++i == frames.size()) i = 0;
    auto m = gateway.decode(f);
    if (!m) {
      state.SkipWithError(m.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  for (const auto& f : frames[0]) bytes += f.size();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DecodeVerify)->ArgName("signed")->Arg(1)->Arg(0);

// Building the message itself: header with a fresh id and the date.
void BM_BuildMessage(benchmark::State& state) {
  Session s(key, "kernel");
  Message parent = request(s);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(stream_message(s, parent, ++i));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildMessage);

}  // namespace
