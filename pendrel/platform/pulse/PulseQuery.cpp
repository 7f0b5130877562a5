/*
 * Reads the server's state into a Snapshot by sending six introspection requests at once on a
 * connection's context and waiting for all of them. Each list callback converts one entry per
 * call. On its closing call it lowers Pending's count of open lists and signals the connection,
 * and the server-info callback does the same once. Pending lives on takeSnapshot's stack, so the
 * function returns only after every sent operation has been waited for. A request that fails to
 * send, a list error or missing server info empties the snapshot and yields an error.
 */
#include "platform/pulse/PulseQuery.h"

namespace pendrel::pulse {

namespace {

// What the list callbacks fill, with the count of lists still open.
struct Pending {
  PulseConnection* conn;
  Snapshot* out;
  int open = 0;
  bool failed = false;

  // Called with eol of each list callback: true when this call carries an entry.
  bool entry(int eol) {
    // eol is 0 for an entry, above 0 for the normal end of a list and below 0 when the list
    // failed; only the last two close the list and signal.
    if (eol == 0) return true;
    if (eol < 0) failed = true;
    --open;
    conn->signal();
    return false;
  }
};

std::optional<uint32_t> clientOf(uint32_t index) {
  // A stream with no owning client reports PA_INVALID_INDEX, which becomes nullopt.
  if (index == PA_INVALID_INDEX) return std::nullopt;
  return index;
}

const char* text(const char* s) {
  // Keeps a null C string from reaching a std::string constructor; absent names and descriptions
  // become empty strings.
  return s == nullptr ? "" : s;
}

void onClient(pa_context*, const pa_client_info* i, int eol, void* p) {
  auto* pending = static_cast<Pending*>(p);
  if (!pending->entry(eol) || i == nullptr) return;
  ClientInfo c;
  c.index = i->index;
  c.pid = parsePid(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID));
  c.applicationName = text(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_NAME));
  pending->out->clients.push_back(std::move(c));
}

void onSinkInput(pa_context*, const pa_sink_input_info* i, int eol, void* p) {
  auto* pending = static_cast<Pending*>(p);
  if (!pending->entry(eol) || i == nullptr) return;
  pending->out->sinkInputs.push_back({i->index, clientOf(i->client), i->sink, i->corked != 0});
}

void onSourceOutput(pa_context*, const pa_source_output_info* i, int eol, void* p) {
  auto* pending = static_cast<Pending*>(p);
  if (!pending->entry(eol) || i == nullptr) return;
  pending->out->sourceOutputs.push_back({i->index, clientOf(i->client), i->source, i->corked != 0});
}

void onSource(pa_context*, const pa_source_info* i, int eol, void* p) {
  auto* pending = static_cast<Pending*>(p);
  if (!pending->entry(eol) || i == nullptr) return;
  // A source is a monitor when it names the sink it monitors; running means only
  // PA_SOURCE_RUNNING, so an idle or suspended source counts as not running.
  pending->out->sources.push_back(
      {i->index, text(i->name), text(i->description), i->monitor_of_sink != PA_INVALID_INDEX,
       i->state == PA_SOURCE_RUNNING, i->sample_spec.rate, i->sample_spec.channels, ""});
}

void onSink(pa_context*, const pa_sink_info* i, int eol, void* p) {
  auto* pending = static_cast<Pending*>(p);
  if (!pending->entry(eol) || i == nullptr) return;
  // Sinks are never monitors; the last field keeps the name of the sink's monitor source.
  pending->out->sinks.push_back({i->index, text(i->name), text(i->description), false,
                                 i->state == PA_SINK_RUNNING, i->sample_spec.rate,
                                 i->sample_spec.channels, text(i->monitor_source_name)});
}

void onServer(pa_context*, const pa_server_info* i, void* p) {
  auto* pending = static_cast<Pending*>(p);
  if (i != nullptr) {
    pending->out->defaultSource = text(i->default_source_name);
    pending->out->defaultSink = text(i->default_sink_name);
  } else {
    pending->failed = true;
  }
  --pending->open;
  pending->conn->signal();
}

}  // namespace

AudioStatus takeSnapshot(PulseConnection& conn, Snapshot* out) {
  *out = Snapshot{};
  if (!conn.ready()) return conn.lastError();
  pa_context* c = conn.context();
  Pending pending{&conn, out};
  pa_operation* ops[] = {
      pa_context_get_client_info_list(c, onClient, &pending),
      pa_context_get_sink_input_info_list(c, onSinkInput, &pending),
      pa_context_get_source_output_info_list(c, onSourceOutput, &pending),
      pa_context_get_source_info_list(c, onSource, &pending),
      pa_context_get_sink_info_list(c, onSink, &pending),
      pa_context_get_server_info(c, onServer, &pending),
  };
  // A request that could not be sent is not counted in open, but the ones that were sent are still
  // waited for below.
  bool ok = true;
  for (pa_operation* op : ops) {
    if (op == nullptr)
      ok = false;
    else
      ++pending.open;
  }
  // Each wait also lets the other operations progress; every operation is waited for (or
  // cancelled), so no callback can reach `pending` after this returns.
  for (pa_operation* op : ops) {
    if (op != nullptr && !conn.wait(op)) ok = false;
  }
  // Partial lists are discarded, so a failure always leaves an empty snapshot.
  if (!ok || pending.failed) {
    *out = Snapshot{};
    const AudioStatus e = conn.lastError();
    // A failure the connection does not report still returns a nonzero status: connection refused.
    return e != kAudioStatusOk ? e : kAudioErrConnectionRefused;
  }
  return kAudioStatusOk;
}

}  // namespace pendrel::pulse
