// pulse_test_client: a long-lived PulseAudio client for the process tests. It holds one record
// stream on a source and one playback stream on a sink, both corked, and changes them on commands
// read from stdin, so a test can start and stop microphone use or playback without a client
// joining or leaving the server (which a fresh paplay or parecord would):
//
//   record on | record off | play on | play off | quit
//
// Each command is answered with "ok" (or "error <text>") on stdout once the server confirmed it.
// Usage: pulse_test_client [source [sink]] (defaults: fakemic, sysout).
#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

pa_threaded_mainloop* loop = nullptr;

void signalLoop(pa_context*, void*) {
  pa_threaded_mainloop_signal(loop, 0);
}
void signalStream(pa_stream*, void*) {
  pa_threaded_mainloop_signal(loop, 0);
}
void signalDone(pa_stream*, int, void*) {
  pa_threaded_mainloop_signal(loop, 0);
}
void drain(pa_stream* s, size_t, void*) {
  const void* data;
  size_t n;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0 && n > 0)
    pa_stream_drop(s);
}
void feed(pa_stream* s, size_t n, void*) {
  std::vector<char> silence(n, 0);
  pa_stream_write(s, silence.data(), n, nullptr, 0, PA_SEEK_RELATIVE);
}

bool waitReady(pa_stream* s) {
  for (;;) {
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(st)) return false;
    pa_threaded_mainloop_wait(loop);
  }
}

bool cork(pa_stream* s, bool corked) {
  pa_operation* op = pa_stream_cork(s, corked ? 1 : 0, signalDone, nullptr);
  if (op == nullptr) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  pa_operation_unref(op);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* source = argc > 1 ? argv[1] : "fakemic";
  const char* sink = argc > 2 ? argv[2] : "sysout";
  loop = pa_threaded_mainloop_new();
  pa_threaded_mainloop_start(loop);
  pa_threaded_mainloop_lock(loop);
  pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "pulse_test_client");
  pa_context_set_state_callback(ctx, signalLoop, nullptr);
  pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(ctx);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      std::printf("error %s\n", pa_strerror(pa_context_errno(ctx)));
      return 1;
    }
    pa_threaded_mainloop_wait(loop);
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
  pa_stream* rec = pa_stream_new(ctx, "test record", &spec, nullptr);
  pa_stream* play = pa_stream_new(ctx, "test playback", &spec, nullptr);
  pa_stream_set_state_callback(rec, signalStream, nullptr);
  pa_stream_set_state_callback(play, signalStream, nullptr);
  pa_stream_set_read_callback(rec, drain, nullptr);
  pa_stream_set_write_callback(play, feed, nullptr);
  pa_stream_connect_record(rec, source, nullptr, PA_STREAM_START_CORKED);
  pa_stream_connect_playback(play, sink, nullptr, PA_STREAM_START_CORKED, nullptr, nullptr);
  if (!waitReady(rec) || !waitReady(play)) {
    std::printf("error %s\n", pa_strerror(pa_context_errno(ctx)));
    return 1;
  }
  pa_threaded_mainloop_unlock(loop);
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    pa_stream* s = line.rfind("record", 0) == 0 ? rec : line.rfind("play", 0) == 0 ? play : nullptr;
    const bool on = line.size() > 3 && line.compare(line.size() - 3, 3, " on") == 0;
    pa_threaded_mainloop_lock(loop);
    const bool ok = s != nullptr && cork(s, !on);
    pa_threaded_mainloop_unlock(loop);
    std::printf(ok ? "ok\n" : "error %s\n", line.c_str());
    std::fflush(stdout);
  }
  pa_threaded_mainloop_lock(loop);
  pa_stream_disconnect(rec);
  pa_stream_disconnect(play);
  pa_context_disconnect(ctx);
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  return 0;
}
