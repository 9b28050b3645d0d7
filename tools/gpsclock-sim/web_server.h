// The HTTP side of --web: the page and its assets (built into the binary),
// the board's state, a stream of frames (server-sent events) and the
// command entry point. Runs on its own threads and touches nothing of the
// simulation but the hub.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "options.h"
#include "web_hub.h"

namespace httplib {
class Server;
}

namespace gpsclock_sim {

class WebServer {
 public:
  static constexpr int kMaxStreams = 8;
  static constexpr std::size_t kMaxCommandBytes = 1024;

  explicit WebServer(WebHub& hub);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds; on failure returns false and sets `error` to one line.
  bool bind(const WebAddress& address, std::string& error);
  // Starts serving on the bound port.
  void serve();
  // Ends every stream and the server's threads.
  void stop();

 private:
  void routes();
  void serveAssets();
  void serveState();
  void serveTrace();
  void serveCommands();
  bool hostAllowed(const std::string& host) const;

  WebHub& hub_;
  WebAddress address_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};
};

}  // namespace gpsclock_sim
