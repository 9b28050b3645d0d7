#include "web_server.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "web_assets.h"

namespace gpsclock_sim {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The media type of a Content-Type value, without its parameters: exactly
// "application/json" for a command, not "application/jsonfoo".
std::string mediaType(const std::string& contentType) {
  return lower(trimmed(contentType.substr(0, contentType.find(';'))));
}

// %XX and '+' decoded; nothing for a malformed escape.
std::optional<std::string> urlDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        return std::nullopt;
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A request's path and query parameters.
struct Target {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  bool valid = true;
  std::string param(const std::string& name) const {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return "";
  }
};

Target targetOf(const std::string& text) {
  Target t;
  const std::size_t q = text.find('?');
  auto path = urlDecoded(text.substr(0, q));
  t.valid = path.has_value();
  if (path) t.path = *path;
  if (q == std::string::npos) return t;
  const std::string query = text.substr(q + 1);
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    const std::size_t eq = item.find('=');
    auto key = urlDecoded(item.substr(0, eq));
    auto value = urlDecoded(eq == std::string::npos ? "" : item.substr(eq + 1));
    if (!key || !value) t.valid = false;
    else if (!key->empty()) t.query.emplace_back(*key, *value);
    at = end + 1;
  }
  return t;
}

// A whole number from a query parameter, within [low, high].
std::optional<std::uint64_t> number(const Target& t, const char* name, std::uint64_t low, std::uint64_t high) {
  const std::string text = t.param(name);
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const std::uint64_t v = std::stoull(text);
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

std::string errorJson(const std::string& why) { return nlohmann::json{{"error", why}}.dump(); }

// 32 hex digits from the kernel's random source.
std::string newToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* const kHex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The names this server is reached by, lower case, each with ":port" (and
// bare for port 80): loopback's always; beyond loopback the address bound
// (every address of this machine for 0.0.0.0) and the machine's name.
std::set<std::string> hostNames(const WebAddress& a, bool open) {
  std::vector<std::string> names{"localhost", "127.0.0.1"};
  if (a.host != "0.0.0.0") names.push_back(a.host);
  if (open) {
    if (a.host == "0.0.0.0") {
      ifaddrs* list = nullptr;
      if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
          if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
          char text[INET_ADDRSTRLEN];
          const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
          if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) names.push_back(text);
        }
        ::freeifaddrs(list);
      }
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) {
      names.push_back(host);
      const std::string full = host;
      if (full.find('.') != std::string::npos) names.push_back(full.substr(0, full.find('.')));
    }
  }
  std::set<std::string> out;
  for (const std::string& n : names) {
    out.insert(lower(n) + ":" + std::to_string(a.port));
    if (a.port == 80) out.insert(lower(n));
  }
  return out;
}

bool loopbackAddress(const std::string& host) { return host.rfind("127.", 0) == 0; }

}  // namespace

struct WebServer::Impl {
  class Connection;
  class EventStream;
  class Socket;

  explicit Impl(WebHub& hub) : hub(hub), acceptor(io) {}

  WebHub& hub;
  WebAddress address;
  bool open = false;
  std::string token;
  std::set<std::string> hosts;
  net::io_context io{1};
  tcp::acceptor acceptor;
  std::thread thread;
  // Every connection open (HTTP, event stream or WebSocket), oldest first;
  // the server's thread alone touches these.
  std::list<std::weak_ptr<Connection>> connections;
  std::list<std::weak_ptr<EventStream>> streams;
  std::atomic<bool> wakePending{false};
  // Refusals logged in the current wall second, and those left unsaid.
  Clock::time_point logSecond{};
  int loggedThisSecond = 0;
  std::uint64_t unlogged = 0;

  void accept();
  void admit(tcp::socket socket);
  void wakeStreams();
  void closeEverything();
  void logRefusal(const std::string& method, const std::string& path, const std::string& peer, int status,
                  const std::string& why);
  // Why a request may not be served (Host, Origin, token), or nothing;
  // `setCookie` when the token came in the URL.
  std::optional<std::pair<http::status, std::string>> refusalOf(const Request& req, const Target& t,
                                                               bool& setCookie) const;
  Response answer(const Request& req, const Target& t);
  Response assetAnswer(const Request& req, const Target& t);
  Response apiAnswer(const Request& req, const Target& t);
  std::string command(const std::string& text, int& status);
  bool wantsStream(const Target& t) const { return t.path == "/api/stream" || t.path == "/api/ws"; }
};

namespace {

Response jsonResponse(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

// Ends a connection at once, whatever its peer does.
void shut(tcp::socket& s) {
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

std::string peerOf(const tcp::socket& s) {
  error_code ec;
  const tcp::endpoint e = s.remote_endpoint(ec);
  if (ec) return "?";
  return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace

// A stream of frames to one page: server-sent events, or a WebSocket that
// also takes the page's commands and questions. It writes one batch at a
// time; frames that come meanwhile wait in the hub's ring (a page that
// falls behind it gets the whole state again).
class WebServer::Impl::EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(Impl& server, std::string peer) : server_(server), peer_(std::move(peer)) {}
  virtual ~EventStream() { server_.hub.closeStream(); }
  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    shut(socket());
  }
  // Sends what the hub has from the cursor on, unless a write is under way.
  void pump() {
    if (writing_ || closed_) return;
    std::vector<std::string> frames = server_.hub.framesFrom(cursor_);
    if (frames.empty()) return;
    writing_ = true;
    lastSent_ = Clock::now();
    write(frames);
  }

 protected:
  virtual tcp::socket& socket() = 0;
  virtual void write(const std::vector<std::string>& frames) = 0;
  // A write finished: the next batch, or the end on an error.
  void written(const error_code& ec) {
    writing_ = false;
    if (ec) return close();
    pump();
  }
  // Every second: something, so that a page that has gone is found out and
  // one that stays can tell a quiet board from a server that hangs.
  void everySecond() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      if (!self->writing_ && Clock::now() - self->lastSent_ >= std::chrono::seconds(1)) {
        self->writing_ = true;
        self->lastSent_ = Clock::now();
        self->heartbeat();
      }
      self->everySecond();
    });
  }
  virtual void heartbeat() = 0;

  Impl& server_;
  std::string peer_;
  bool writing_ = false;
  bool closed_ = false;
  std::uint64_t cursor_ = 0;
  Clock::time_point lastSent_ = Clock::now();
  net::steady_timer timer_{server_.io};
};

// One HTTP connection: requests one after the other, each answered; an
// event stream or a WebSocket takes the connection over.
class WebServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket)
      : server_(server), peer_(peerOf(socket)), stream_(std::move(socket)) {}

  void start() { readRequest(); }
  // Still sending its request (none begun counts too): may be evicted.
  bool waiting() const { return waiting_; }
  void evict() {
    server_.logRefusal("-", "-", peer_, 503, "evicted: its request was still incomplete when the connections ran out");
    shut();
  }
  void shut() { gpsclock_sim::shut(stream_.socket()); }
  beast::tcp_stream& stream() { return stream_; }
  const std::string& peer() const { return peer_; }

 private:
  void readRequest() {
    waiting_ = true;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(kRequestTime);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const error_code& ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    if (ec) return readFailed(ec);
    const Request& req = parser_->get();
    std::size_t fields = 0;
    for (auto it = req.begin(); it != req.end(); ++it) ++fields;
    if (fields > kMaxHeaderFields)
      return refuse(http::status::request_header_fields_too_large,
                    "more than " + std::to_string(kMaxHeaderFields) + " header fields");
    if (parser_->content_length() && *parser_->content_length() > kMaxBodyBytes)
      return refuse(http::status::payload_too_large, "a body over " + std::to_string(kMaxBodyBytes) + " bytes");
    // A body that says neither its length nor its chunks would end only
    // with the connection: whatever follows is not read as one.
    if (req.method() == http::verb::post && !parser_->content_length() && !parser_->chunked())
      return refuse(http::status::length_required, "a body needs Content-Length or chunked encoding");
    // The body, if any, within the same limits and the same time.
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec2, std::size_t) { self->onRequest(ec2); });
  }

  void onRequest(const error_code& ec) {
    if (ec) return readFailed(ec);
    waiting_ = false;
    Request req = parser_->release();
    const Target target = targetOf(std::string(req.target()));
    bool setCookie = false;
    if (!target.valid) return refuse(http::status::bad_request, "a malformed request target", &req);
    if (auto refusal = server_.refusalOf(req, target, setCookie))
      return refuse(refusal->first, refusal->second, &req, &target);
    if (server_.wantsStream(target)) return takeOver(std::move(req), target);
    Response res = server_.answer(req, target);
    if (res.result_int() >= 400) {
      const nlohmann::json body = nlohmann::json::parse(res.body(), nullptr, false);
      server_.logRefusal(std::string(req.method_string()), target.path, peer_, res.result_int(),
                         body.is_object() ? body.value("error", "") : "");
    }
    if (setCookie)
      res.set(http::field::set_cookie, "gpsclock_token=" + server_.token + "; Path=/; HttpOnly; SameSite=Strict");
    res.keep_alive(req.keep_alive());
    send(std::move(res), !req.keep_alive());
  }

  // A request that could not be read whole: a time-out, a limit, bad syntax.
  void readFailed(const error_code& ec) {
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::bad_descriptor)
      return shut();
    if (ec == beast::error::timeout) {
      server_.logRefusal("-", "-", peer_, 408,
                         "no whole request within " + std::to_string(kRequestTime.count()) + " s");
      return shut();
    }
    if (ec == http::error::header_limit)
      return refuse(http::status::request_header_fields_too_large,
                    "request headers over " + std::to_string(kMaxHeaderBytes) + " bytes");
    if (ec == http::error::body_limit)
      return refuse(http::status::payload_too_large, "a body over " + std::to_string(kMaxBodyBytes) + " bytes");
    refuse(http::status::bad_request, "not a request this server reads (" + ec.message() + ")");
  }

  // Answers with a refusal and closes: what was not read stays unread.
  void refuse(http::status status, const std::string& why, const Request* req = nullptr,
              const Target* target = nullptr) {
    waiting_ = false;
    std::string method = "-", path = "-";
    // What of the request line was read, even when its headers were not.
    if (!req && parser_) req = &parser_->get();
    if (req && !req->method_string().empty()) {
      method = std::string(req->method_string());
      path = target ? target->path : targetOf(std::string(req->target())).path;
    }
    server_.logRefusal(method, path, peer_, static_cast<int>(status), why);
    Response res{status, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = errorJson(why);
    res.keep_alive(false);
    send(std::move(res), true);
  }

  void send(Response res, bool closeAfter) {
    response_ = std::make_shared<Response>(std::move(res));
    response_->prepare_payload();
    stream_.expires_after(kWriteTime);
    http::async_write(stream_, *response_, [self = shared_from_this(), closeAfter](const error_code& ec, std::size_t) {
      self->response_.reset();
      if (ec || closeAfter) return self->shut();
      self->readRequest();
    });
  }

  void takeOver(Request req, const Target& target);

  Impl& server_;
  std::string peer_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kMaxHeaderBytes + kMaxBodyBytes};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> response_;
  bool waiting_ = true;
};

namespace {

// Server-sent events: "data: <frame>" per frame, a comment as heartbeat.
class EventSourceStream final : public WebServer::Impl::EventStream {
 public:
  EventSourceStream(WebServer::Impl& server, std::string peer, beast::tcp_stream stream)
      : EventStream(server, std::move(peer)), stream_(std::move(stream)) {}
  void start() {
    text_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\nretry: 500\n\n";
    writing_ = true;
    send();
    everySecond();
  }
 private:
  tcp::socket& socket() override { return stream_.socket(); }
  void write(const std::vector<std::string>& frames) override {
    text_.clear();
    for (const std::string& f : frames) text_ += "data: " + f + "\n\n";
    send();
  }
  void heartbeat() override {
    text_ = ": idle\n\n";
    send();
  }
  void send() {
    stream_.expires_after(WebServer::kWriteTime);
    net::async_write(stream_, net::buffer(text_),
                     [self = shared_from_this(), this](const error_code& ec, std::size_t) { written(ec); });
  }
  beast::tcp_stream stream_;
  std::string text_;
};

// A WebSocket: frames as a JSON array per message, a heartbeat message when
// there are none; from the page {"id", "command"} and {"id", "ask"}, each
// answered by {"reply": id, ...}.
class WebSocketStream final : public WebServer::Impl::EventStream {
 public:
  WebSocketStream(WebServer::Impl& server, std::string peer, beast::tcp_stream stream)
      : EventStream(server, std::move(peer)), ws_(std::move(stream)) {}
  void start(Request req) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = WebServer::kRequestTime;
    t.idle_timeout = std::chrono::seconds(20);
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(WebServer::kMaxMessageBytes);
    ws_.text(true);
    writing_ = true;  // no frames before the handshake's answer
    ws_.async_accept(req, [self = shared_from_this(), this](const error_code& ec) {
      writing_ = false;
      if (ec) return close();
      read();
      pump();
      everySecond();
    });
  }
 private:
  tcp::socket& socket() override { return beast::get_lowest_layer(ws_).socket(); }
  void write(const std::vector<std::string>& frames) override {
    std::string batch = "[";
    for (const std::string& f : frames) batch += (batch.size() > 1 ? "," : "") + f;
    queue(batch + "]");
  }
  void heartbeat() override {
    queue(nlohmann::json{{"heartbeat", server_.hub.latestMs()}}.dump());
  }
  // Replies and frames share the one write a WebSocket may have under way.
  void queue(std::string message) {
    out_.push_back(std::move(message));
    if (out_.size() == 1) send();
  }
  void send() {
    writing_ = true;
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this(), this](const error_code& ec, std::size_t) {
      out_.pop_front();
      if (ec) return close();
      if (!out_.empty()) return send();
      written(ec);
    });
  }
  void read() {
    ws_.async_read(in_, [self = shared_from_this(), this](const error_code& ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::message_too_big)
          server_.logRefusal("WS", "/api/ws", peer_, 413,
                             "a message over " + std::to_string(WebServer::kMaxMessageBytes) + " bytes");
        return close();
      }
      const std::string text = beast::buffers_to_string(in_.data());
      in_.consume(in_.size());
      queue(reply(text));
      read();
    });
  }
  std::string reply(const std::string& text);

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
};

std::string WebSocketStream::reply(const std::string& text) {
  nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
  nlohmann::json id = m.is_object() && m.contains("id") ? m["id"] : nlohmann::json();
  nlohmann::json out{{"reply", id}};
  auto refuse = [&](int status, const std::string& why) {
    server_.logRefusal("WS", "/api/ws", peer_, status, why);
    out["error"] = why;
    return out.dump();
  };
  if (!m.is_object() || !(id.is_number_integer() || id.is_string())) return refuse(400, "expected {\"id\": N, ...}");
  if (m.contains("command")) {
    if (!m["command"].is_string()) return refuse(400, "expected {\"id\": N, \"command\": \"...\"}");
    int status = 200;
    const std::string why = server_.command(m["command"].get<std::string>(), status);
    if (status != 200) return refuse(status, why);
    out["ok"] = true;
    return out.dump();
  }
  const std::string ask = m.value("ask", std::string());
  if (ask == "wires") {
    out["wires"] = server_.hub.trace.names();
    return out.dump();
  }
  if (ask == "state") {
    out["state"] = nlohmann::json::parse(server_.hub.stateJson());
    return out.dump();
  }
  if (ask == "trace") {
    std::string why;
    const std::string wireList = m.contains("wires") && m["wires"].is_string() ? m["wires"].get<std::string>() : "";
    auto wires = server_.hub.trace.wireIndices(wireList, why);
    if (!wires) return refuse(400, why);
    const auto span = m.contains("span_ms") && m["span_ms"].is_number_unsigned() ? m["span_ms"].get<std::uint64_t>() : 0;
    if (span < 1 || span > WireTrace::kMaxWindowNs / 1'000'000) return refuse(400, "span_ms: 1 to 1000");
    auto w = server_.hub.trace.latest(span * 1'000'000, *wires, why);
    if (!w) {
      out["pending"] = why;  // not an error: the recording has just been asked for
      return out.dump();
    }
    out["trace"] = nlohmann::json::parse(windowJson(*w));
    return out.dump();
  }
  return refuse(400, "expected a command, or ask: wires, state or trace");
}

}  // namespace

void WebServer::Impl::Connection::takeOver(Request req, const Target& target) {
  if (!server_.hub.openStream(kMaxStreams)) {
    Response res = jsonResponse(req, http::status::service_unavailable, errorJson("too many open streams"));
    server_.logRefusal(std::string(req.method_string()), target.path, peer_, 503, "too many open streams");
    res.keep_alive(false);
    return send(std::move(res), true);
  }
  std::shared_ptr<EventStream> stream;
  if (target.path == "/api/ws") {
    if (!websocket::is_upgrade(req)) {
      server_.hub.closeStream();
      return refuse(http::status::bad_request, "a WebSocket upgrade was expected", &req, &target);
    }
    auto ws = std::make_shared<WebSocketStream>(server_, peer_, std::move(stream_));
    ws->start(std::move(req));
    stream = ws;
  } else {
    auto sse = std::make_shared<EventSourceStream>(server_, peer_, std::move(stream_));
    sse->start();
    stream = sse;
  }
  server_.streams.push_back(stream);
}

std::optional<std::pair<http::status, std::string>> WebServer::Impl::refusalOf(const Request& req, const Target& t,
                                                                              bool& setCookie) const {
  // The Host header names this server: a page from elsewhere whose name
  // was pointed at this address gets nothing.
  if (!hosts.count(lower(trimmed(std::string(req[http::field::host])))))
    return std::make_pair(http::status::forbidden, std::string("unknown Host header"));
  // A browser names the page a request comes from: only this server's own.
  const std::string origin = lower(trimmed(std::string(req[http::field::origin])));
  if (!origin.empty() && !(origin.rfind("http://", 0) == 0 && hosts.count(origin.substr(7))))
    return std::make_pair(http::status::forbidden, std::string("a request from another site's page"));
  if (!open) return std::nullopt;
  if (t.param("token") == token) {
    setCookie = true;
    return std::nullopt;
  }
  const std::string cookies = std::string(req[http::field::cookie]);
  for (std::size_t at = 0; at < cookies.size();) {
    std::size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    if (trimmed(cookies.substr(at, end - at)) == "gpsclock_token=" + token) return std::nullopt;
    at = end + 1;
  }
  return std::make_pair(http::status::forbidden,
                        std::string("no token: open the address with ?token= that gpsclock-sim printed"));
}

Response WebServer::Impl::answer(const Request& req, const Target& t) {
  if (t.path.rfind("/api/", 0) == 0) return apiAnswer(req, t);
  return assetAnswer(req, t);
}

Response WebServer::Impl::assetAnswer(const Request& req, const Target& t) {
  const std::string path = t.path == "/" ? "/index.html" : t.path;
  const WebAsset* asset = nullptr;
  for (std::size_t i = 0; i < kWebAssetCount; ++i)
    if (path == kWebAssets[i].path) asset = &kWebAssets[i];
  if (!asset && path != "/favicon.ico") return jsonResponse(req, http::status::not_found, errorJson("no such page"));
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response res = jsonResponse(req, http::status::method_not_allowed, errorJson("GET or HEAD only"));
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  // Browsers ask for it on their own; there is none.
  if (!asset) return Response{http::status::no_content, req.version()};
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, asset->type);
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  if (req.method() == http::verb::get) res.body().assign(reinterpret_cast<const char*>(asset->data), asset->size);
  return res;
}

std::string WebServer::Impl::command(const std::string& text, int& status) {
  std::string why;
  auto c = parseWebCommand(text, why);
  if (!c) {
    status = 400;
    return why;
  }
  // After the run is over only a restart (and its scenario) is taken.
  if (auto over = hub.refusal(*c)) {
    status = 409;
    return *over;
  }
  const bool pacing = c->kind == WebCommand::Kind::Speed || c->kind == WebCommand::Kind::Pause ||
                      c->kind == WebCommand::Kind::Step;
  if (pacing && !hub.paceFixed().empty()) {
    status = 409;
    return hub.paceFixed();
  }
  if (!hub.pushCommand(*c)) {
    status = 429;
    return "command queue full";
  }
  status = 200;
  return "";
}

Response WebServer::Impl::apiAnswer(const Request& req, const Target& t) {
  auto only = [&](http::verb verb) { return req.method() == verb; };
  auto wrongMethod = [&](const char* allowed) {
    Response res = jsonResponse(req, http::status::method_not_allowed, errorJson(std::string(allowed) + " only"));
    res.set(http::field::allow, allowed);
    return res;
  };
  if (t.path == "/api/command") {
    if (!only(http::verb::post)) return wrongMethod("POST");
    if (mediaType(std::string(req[http::field::content_type])) != "application/json")
      return jsonResponse(req, http::status::unsupported_media_type, errorJson("expected application/json"));
    nlohmann::json body = nlohmann::json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("command") || !body["command"].is_string())
      return jsonResponse(req, http::status::bad_request, errorJson("expected {\"command\": \"...\"}"));
    int status = 200;
    const std::string why = command(body["command"].get<std::string>(), status);
    if (status != 200) return jsonResponse(req, static_cast<http::status>(status), errorJson(why));
    return jsonResponse(req, http::status::ok, "{\"ok\":true}");
  }
  if (t.path != "/api/state" && t.path != "/api/wires" && t.path != "/api/trace" && t.path != "/api/trace.vcd")
    return jsonResponse(req, http::status::not_found, errorJson("no such page"));
  if (!only(http::verb::get)) return wrongMethod("GET");
  if (t.path == "/api/state") return jsonResponse(req, http::status::ok, hub.stateJson());
  if (t.path == "/api/wires") return jsonResponse(req, http::status::ok, nlohmann::json(hub.trace.names()).dump());
  std::string why;
  auto wires = hub.trace.wireIndices(t.param("wires"), why);
  if (!wires) return jsonResponse(req, http::status::bad_request, errorJson(why));
  if (t.path == "/api/trace") {
    auto spanMs = number(t, "span_ms", 1, WireTrace::kMaxWindowNs / 1'000'000);
    if (!spanMs) return jsonResponse(req, http::status::bad_request, errorJson("span_ms: 1 to 1000"));
    auto w = hub.trace.latest(*spanMs * 1'000'000, *wires, why);
    // Not an error of the page's: the recording has just been asked for.
    if (!w) return jsonResponse(req, http::status::accepted, errorJson(why));
    return jsonResponse(req, http::status::ok, windowJson(*w));
  }
  auto from = number(t, "from_ns", 0, ~std::uint64_t{0} >> 1);
  auto to = number(t, "to_ns", 0, ~std::uint64_t{0} >> 1);
  if (!from || !to) return jsonResponse(req, http::status::bad_request, errorJson("from_ns and to_ns: virtual times in ns"));
  auto w = hub.trace.window(*from, *to, *wires, why);
  if (!w) return jsonResponse(req, http::status::not_found, errorJson(why));
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::content_disposition, "attachment; filename=\"gpsclock-" + std::to_string(*from) + "ns.vcd\"");
  res.body() = vcdText(*w);
  return res;
}

void WebServer::Impl::logRefusal(const std::string& method, const std::string& path, const std::string& peer,
                                 int status, const std::string& why) {
  // A flood of bad requests makes a few lines a second, not a flood.
  const auto now = Clock::now();
  if (now - logSecond >= std::chrono::seconds(1)) {
    if (unlogged > 0)
      std::fprintf(stderr, "gpsclock-sim: web: %llu more refusals not shown\n", static_cast<unsigned long long>(unlogged));
    logSecond = now;
    loggedThisSecond = 0;
    unlogged = 0;
  }
  if (++loggedThisSecond > 10) {
    ++unlogged;
    return;
  }
  std::string shownPath = path.size() > 120 ? path.substr(0, 120) + "..." : path;
  for (char& c : shownPath)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  std::fprintf(stderr, "gpsclock-sim: web: refused %s %s from %s: %d %s\n", method.c_str(), shownPath.c_str(),
               peer.c_str(), status, why.c_str());
}

void WebServer::Impl::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) admit(std::move(socket));
    accept();
  });
}

void WebServer::Impl::admit(tcp::socket socket) {
  closeOnExec(socket.native_handle());
  connections.remove_if([](const std::weak_ptr<Connection>& c) { return c.expired(); });
  streams.remove_if([](const std::weak_ptr<EventStream>& s) { return s.expired(); });
  if (connections.size() + streams.size() >= kMaxConnections) {
    // The oldest connection still sending its request makes room.
    std::shared_ptr<Connection> victim;
    for (const auto& weak : connections) {
      auto c = weak.lock();
      if (c && c->waiting()) {
        victim = c;
        break;
      }
    }
    if (!victim) {
      logRefusal("-", "-", peerOf(socket), 503, "too many connections");
      error_code ignored;
      socket.close(ignored);
      return;
    }
    victim->evict();
    connections.remove_if([&](const std::weak_ptr<Connection>& c) { return c.lock() == victim; });
  }
  auto c = std::make_shared<Connection>(*this, std::move(socket));
  connections.push_back(c);
  c->start();
}

void WebServer::Impl::wakeStreams() {
  if (wakePending.exchange(true)) return;
  net::post(io, [this] {
    wakePending = false;
    for (const auto& weak : streams)
      if (auto s = weak.lock()) s->pump();
  });
}

void WebServer::Impl::closeEverything() {
  error_code ignored;
  acceptor.close(ignored);
  for (const auto& weak : connections)
    if (auto c = weak.lock()) c->shut();
  for (const auto& weak : streams)
    if (auto s = weak.lock()) s->close();
}

WebServer::WebServer(WebHub& hub) : impl_(std::make_unique<Impl>(hub)) {}

WebServer::~WebServer() { stop(); }

bool WebServer::open() const { return impl_->open; }
const std::string& WebServer::token() const { return impl_->token; }

std::string WebServer::url() const {
  const Impl& m = *impl_;
  std::string host = m.address.host;
  if (host == "0.0.0.0") {
    // An address of this machine beyond loopback, if it has one.
    host = "127.0.0.1";
    for (const std::string& name : m.hosts) {
      const std::string bare = name.substr(0, name.rfind(':'));
      if (std::isdigit(static_cast<unsigned char>(bare[0])) && !loopbackAddress(bare)) {
        host = bare;
        break;
      }
    }
  }
  return "http://" + host + ":" + std::to_string(m.address.port) + "/" + (m.open ? "?token=" + m.token : "");
}

bool WebServer::bind(const WebAddress& address, std::string& error) {
  Impl& m = *impl_;
  m.address = address;
  m.open = !loopbackAddress(address.host);
  if (m.open) m.token = newToken();
  m.hosts = hostNames(address, m.open);
  error_code ec;
  const tcp::endpoint at(net::ip::make_address_v4(address.host, ec), static_cast<unsigned short>(address.port));
  if (!ec) m.acceptor.open(at.protocol(), ec);
  if (!ec) {
    closeOnExec(m.acceptor.native_handle());
    // One address, one server: without SO_REUSEPORT a second simulator on
    // the same port fails to bind instead of sharing its connections.
    m.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  }
  if (!ec) m.acceptor.bind(at, ec);
  if (!ec) m.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "--web: cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " + ec.message();
    error_code ignored;
    m.acceptor.close(ignored);
    return false;
  }
  return true;
}

void WebServer::serve() {
  Impl& m = *impl_;
  m.hub.setFramesListener([&m] { m.wakeStreams(); });
  m.accept();
  m.thread = std::thread([&m] {
    for (;;) {
      try {
        m.io.run();
        return;
      } catch (const std::exception& e) {
        // A fault in one answer ends that connection, not the server.
        std::fprintf(stderr, "gpsclock-sim: web: internal error: %s\n", e.what());
      }
    }
  });
}

void WebServer::stop() {
  Impl& m = *impl_;
  m.hub.close();
  if (m.thread.joinable()) {
    net::post(m.io, [&m] {
      m.closeEverything();
      m.io.stop();
    });
    m.thread.join();
  }
  m.closeEverything();
}

}  // namespace gpsclock_sim
