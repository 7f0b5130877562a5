// GoChatLibrary: the ChatLibrary over the Go adapter's C ABI (wa/mvgo.h), and the process-level
// adapter calls that main.cpp makes (Signal-protocol logger, root context, signals).
//
// Every adapter handle is owned by one RAII object that releases it; every string the adapter
// returns is freed at once. Event handlers are boxed on the heap; a client's destructor ends its
// subscriptions, and the adapter frees each box once no call with it can come any more, which may
// be shortly after the C++ client object is gone.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "chat_library.h"
#include "mvgo.h"

namespace mervane {

class GoChatLibrary final : public ChatLibrary {
 public:
  // Installs the adapter's event callback (once per process).
  GoChatLibrary();

  std::shared_ptr<ChatLogger> newLogger(const std::string& module,
                                        const std::string& minLevel) override;
  Status setDeviceProps(const DeviceProps& props) override;
  Result<std::string> getLatestVersion(std::chrono::milliseconds limit) override;
  Status setWAVersion(const std::string& dotted) override;
  std::string waVersion() override;
  Result<std::shared_ptr<DeviceContainer>> openContainer(
      const std::string& storePath, const std::shared_ptr<ChatLogger>& logger) override;
  std::shared_ptr<ChatClient> newClient(const std::shared_ptr<ChatDevice>& device,
                                        const std::shared_ptr<ChatLogger>& logger) override;
  Result<Jid> parseJID(const std::string& text) override;
};

// The event path of an adapter client (a handle of mvgo.h), for GoClient and for the history
// benchmark, which makes its client through the C ABI: subscribes handler to the client's events
// of `set`. The adapter projects each event and passes its payload to a callback that decodes it
// (wa_json) and calls handler on the library's thread. Returns the subscription's handle, which
// mvgo_unsubscribe ends. Failure: the adapter's text. A GoChatLibrary must exist (its constructor
// installs that callback).
Result<mv_handle> subscribeEvents(mv_handle client, EventSet set, EventHandler handler);

// Installs the Signal-protocol library's logger; the first call in main.
void installSignalLogger();
// Creates the adapter's root context, which every library call except the QR channel uses.
void rootInit();
void rootCancel();
// signal.Notify for SIGTERM and SIGINT; before it the inherited actions apply.
void subscribeSignals();
// Blocks until a subscribed signal arrives; returns its number.
int waitSignal();

}  // namespace mervane
