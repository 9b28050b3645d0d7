// The HTTP side of --web: the page and its assets (built into the binary),
// the board's state, the stream of frames (server-sent events, or a
// WebSocket that also carries the page's commands and questions) and the
// command entry point. Boost.Beast on one thread of its own, which touches
// nothing of the simulation but the hub.
//
// What it takes, however a request is sent: request headers of at most
// kMaxHeaderBytes in at most kMaxHeaderFields fields, bodies of at most
// kMaxBodyBytes (with a length or chunked), a whole request within
// kRequestTime of the connection or of the last answer, answers written
// within kWriteTime. Range is not honoured (the whole asset, always). At
// most kMaxConnections at once: a new one evicts the oldest connection
// still sending its request. Live streams have no idle limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "options.h"
#include "web_hub.h"

namespace gpsclock_sim {

class WebServer {
 public:
  static constexpr int kMaxStreams = 32;
  static constexpr std::size_t kMaxConnections = 128;
  static constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
  static constexpr std::size_t kMaxHeaderFields = 64;
  static constexpr std::size_t kMaxBodyBytes = 1024;
  static constexpr std::size_t kMaxMessageBytes = 4096;  // from the page, on its WebSocket
  static constexpr std::chrono::seconds kRequestTime{10};
  static constexpr std::chrono::seconds kWriteTime{10};

  explicit WebServer(WebHub& hub);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds; on failure returns false and sets `error` to one line. Beyond
  // loopback every request must carry the run's token (token()).
  bool bind(const WebAddress& address, std::string& error);
  // Starts serving on the bound port.
  void serve();
  // Ends every connection and the server's thread, whatever the clients do.
  void stop();

  // Whether the address bound is beyond loopback (any other address of
  // this machine, or all of them).
  bool open() const;
  // The run's token, required beyond loopback: in the URL printed at
  // start-up, then in a cookie the server sets.
  const std::string& token() const;
  // Where a browser finds the page (with the token, beyond loopback).
  std::string url() const;

  // Boost's side of it, in web_server.cpp alone.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace gpsclock_sim
