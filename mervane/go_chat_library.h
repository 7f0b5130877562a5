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
