#include "web_server.h"

#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "web_assets.h"

namespace gpsclock_sim {

namespace {

void logRefusal(const httplib::Request& req, int status, const std::string& why) {
  std::fprintf(stderr, "gpsclock-sim: web: refused %s %s from %s: %d %s\n", req.method.c_str(), req.path.c_str(),
               req.remote_addr.c_str(), status, why.c_str());
}

void refuse(const httplib::Request& req, httplib::Response& res, int status, const std::string& why) {
  logRefusal(req, status, why);
  res.status = status;
  res.set_content(nlohmann::json{{"error", why}}.dump(), "application/json");
}

// A whole number from a query parameter, within [low, high].
std::optional<std::uint64_t> number(const httplib::Request& req, const char* name, std::uint64_t low,
                                    std::uint64_t high) {
  std::string text = req.get_param_value(name);
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  std::uint64_t v = std::stoull(text);
  if (v < low || v > high) return std::nullopt;
  return v;
}

std::string windowJson(const WireTrace::Window& w) {
  nlohmann::json wires = nlohmann::json::array();
  for (std::size_t k = 0; k < w.names.size(); ++k)
    wires.push_back({{"name", w.names[k]}, {"initial", w.initial[k] ? 1 : 0}, {"edges", w.edges[k]}});
  return nlohmann::json{{"from_ns", w.fromNs}, {"to_ns", w.toNs}, {"truncated", w.truncated}, {"wires", wires}}
      .dump();
}

// One address, one server: without SO_REUSEPORT a second simulator on the
// same port fails to bind instead of sharing its connections.
void socketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

WebServer::WebServer(WebHub& hub) : hub_(hub), server_(std::make_unique<httplib::Server>()) {}

WebServer::~WebServer() { stop(); }

bool WebServer::hostAllowed(const std::string& host) const {
  // The Host header names this server: a page from elsewhere whose name
  // was pointed at this address gets nothing.
  std::string port = ":" + std::to_string(address_.port);
  return host == address_.host + port || host == "localhost" + port || host == "127.0.0.1" + port;
}

bool WebServer::bind(const WebAddress& address, std::string& error) {
  address_ = address;
  // A page that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  server_->set_socket_options(socketOptions);
  server_->new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + 8); };
  server_->set_payload_max_length(kMaxCommandBytes);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  routes();
  if (!server_->bind_to_port(address.host, address.port)) {
    error = "--web: cannot listen on " + address.host + ":" + std::to_string(address.port) +
            " (in use, or not an address of this machine)";
    return false;
  }
  return true;
}

void WebServer::serve() {
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listenEnded_ = true;
  });
}

void WebServer::stop() {
  hub_.close();
  if (thread_.joinable()) {
    // A stop before the server marks itself listening would be lost.
    while (!server_->is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    thread_.join();
  }
}

void WebServer::routes() {
  httplib::Server& s = *server_;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (hostAllowed(req.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
    refuse(req, res, 403, "unknown Host header");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // The handlers log what they refuse; this catches what the library
    // refused before them (no such page, a body over the limit).
    if (res.body.empty()) {
      logRefusal(req, res.status, "by the server");
      res.set_content(nlohmann::json{{"error", "refused (" + std::to_string(res.status) + ")"}}.dump(),
                      "application/json");
    }
  });
  serveAssets();
  serveState();
  serveTrace();
  serveCommands();
}

void WebServer::serveAssets() {
  httplib::Server& s = *server_;
  for (std::size_t i = 0; i < kWebAssetCount; ++i) {
    const WebAsset& a = kWebAssets[i];
    auto serve = [&a](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
      res.set_header("Cache-Control", "no-cache");
    };
    s.Get(a.path, serve);
    if (std::string(a.path) == "/index.html") s.Get("/", serve);
  }
  // Browsers ask for it on their own; there is none.
  s.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
}

// The board's state now, and the stream of frames.
void WebServer::serveState() {
  httplib::Server& s = *server_;
  s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(hub_.stateJson(), "application/json");
    res.set_header("Cache-Control", "no-store");
  });
  s.Get("/api/stream", [this](const httplib::Request& req, httplib::Response& res) {
    if (!hub_.openStream(kMaxStreams)) return refuse(req, res, 503, "too many open streams");
    res.set_header("Cache-Control", "no-store");
    auto cursor = std::make_shared<std::uint64_t>(0);  // 0: nothing sent yet
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](std::size_t, httplib::DataSink& sink) {
          // The page reconnects half a second after losing the stream.
          std::string events = *cursor == 0 ? "retry: 500\n" : "";
          events += hub_.eventsFrom(*cursor, std::chrono::milliseconds(1000));
          if (hub_.closed()) return false;
          // A comment when nothing happened finds a page that has gone.
          if (events.empty()) events = ": idle\n\n";
          return sink.is_writable() && sink.write(events.data(), events.size());
        },
        [this](bool) { hub_.closeStream(); });
  });
}

// The logic view: the wires' names, a window of them, the window as VCD.
void WebServer::serveTrace() {
  httplib::Server& s = *server_;
  s.Get("/api/wires", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json(hub_.trace.names()).dump(), "application/json");
  });
  s.Get("/api/trace", [this](const httplib::Request& req, httplib::Response& res) {
    std::string why;
    auto wires = hub_.trace.wireIndices(req.get_param_value("wires"), why);
    if (!wires) return refuse(req, res, 400, why);
    auto spanMs = number(req, "span_ms", 1, WireTrace::kMaxWindowNs / 1'000'000);
    if (!spanMs) return refuse(req, res, 400, "span_ms: 1 to 1000");
    auto w = hub_.trace.latest(*spanMs * 1'000'000, *wires, why);
    if (!w) {
      // Not an error of the page's: the recording has just been asked for.
      res.status = 202;
      return res.set_content(nlohmann::json{{"error", why}}.dump(), "application/json");
    }
    // With its charset named the library leaves it uncompressed: brotli at
    // its default quality takes half a second for a second of changes.
    res.set_content(windowJson(*w), "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
  });
  s.Get("/api/trace.vcd", [this](const httplib::Request& req, httplib::Response& res) {
    std::string why;
    auto wires = hub_.trace.wireIndices(req.get_param_value("wires"), why);
    if (!wires) return refuse(req, res, 400, why);
    auto from = number(req, "from_ns", 0, ~std::uint64_t{0} >> 1);
    auto to = number(req, "to_ns", 0, ~std::uint64_t{0} >> 1);
    if (!from || !to) return refuse(req, res, 400, "from_ns and to_ns: virtual times in ns");
    auto w = hub_.trace.window(*from, *to, *wires, why);
    if (!w) return refuse(req, res, 404, why);
    res.set_content(vcdText(*w), "text/plain; charset=utf-8");
    res.set_header("Content-Disposition", "attachment; filename=\"gpsclock-" + std::to_string(*from) + "ns.vcd\"");
  });
}

void WebServer::serveCommands() {
  httplib::Server& s = *server_;
  s.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
      return refuse(req, res, 415, "expected application/json");
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("command") || !body["command"].is_string())
      return refuse(req, res, 400, "expected {\"command\": \"...\"}");
    std::string why;
    auto command = parseWebCommand(body["command"].get<std::string>(), why);
    if (!command) return refuse(req, res, 400, why);
    if (auto over = hub_.refusal(*command)) return refuse(req, res, 409, *over);
    if (!hub_.pushCommand(*command)) return refuse(req, res, 429, "command queue full");
    res.set_content("{\"ok\":true}", "application/json");
  });
}

}  // namespace gpsclock_sim
