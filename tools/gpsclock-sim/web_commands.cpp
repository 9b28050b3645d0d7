#include "web_commands.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <sstream>

namespace gpsclock_sim {

std::optional<WebAddress> parseWebAddress(const std::string& text) {
  WebAddress address;
  if (text.empty()) return address;
  std::string port = text;
  std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) return std::nullopt;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  address.port = std::atoi(port.c_str());
  if (address.port < 1 || address.port > 65535) return std::nullopt;
  return address;
}

namespace {

std::optional<WebCommand> parseSpeed(const std::string& arg, std::string& why) {
  WebCommand c;
  c.kind = WebCommand::Kind::Speed;
  if (arg == "realtime") {
    c.speed = Speed::Realtime;
  } else if (arg == "max") {
    c.speed = Speed::Max;
  } else {
    char* end = nullptr;
    double f = std::strtod(arg.c_str(), &end);
    if (arg.empty() || end != arg.c_str() + arg.size() || !(f > 0 && f <= 1e6)) {
      why = "speed takes realtime, max or a factor above 0";
      return std::nullopt;
    }
    c.speed = Speed::Factor;
    c.speedFactor = f;
  }
  return c;
}

std::optional<WebCommand> parseStep(const std::string& arg, std::string& why) {
  auto ms = parseDurationMs(arg);
  if (!ms || *ms == 0 || *ms > 86'400'000) {
    why = "step takes a virtual time up to 24h, e.g. 100ms or 2s";
    return std::nullopt;
  }
  WebCommand c;
  c.kind = WebCommand::Kind::Step;
  c.stepMs = *ms;
  return c;
}

std::optional<WebCommand> parseRestart(const std::string& arg, const std::string& receiver, std::string& why) {
  auto utc = parseUtc(arg);
  if (!utc) {
    why = "restart takes a UTC time such as 2019-12-31T14:59:50Z, years 2000-2099, and a receiver (" +
          vboard::dialectNames() + ") if another";
    return std::nullopt;
  }
  WebCommand c;
  c.kind = WebCommand::Kind::Restart;
  c.startUtc = *utc;
  if (!receiver.empty()) {
    c.receiver = vboard::dialectNamed(receiver);
    if (!c.receiver) {
      why = "restart takes a receiver of " + vboard::dialectNames();
      return std::nullopt;
    }
  }
  return c;
}

// A --faults list, or a scenario event: what acts on the board.
std::optional<WebCommand> parseBoardCommand(const std::string& what, const std::string& arg, std::string& why) {
  WebCommand c;
  if (what == "faults") {
    auto faults = parseFaultsText(arg, why);
    if (!faults) return std::nullopt;
    if (faults->hseDead || faults->lseDead) {
      why = "hse=dead and lse=dead hold from power-on: give them with --faults";
      return std::nullopt;
    }
    c.kind = WebCommand::Kind::Faults;
    c.faults = *faults;
    return c;
  }
  auto event = parseScenarioAction(what, arg, why);
  if (!event) return std::nullopt;
  c.kind = WebCommand::Kind::Event;
  c.event = *event;
  return c;
}

}  // namespace

std::optional<WebCommand> parseWebCommand(const std::string& text, std::string& why) {
  if (text.size() > kWebCommandMaxLength) {
    why = "command longer than " + std::to_string(kWebCommandMaxLength) + " characters";
    return std::nullopt;
  }
  std::istringstream words(text);
  std::string what, arg, extra, more;
  words >> what >> arg >> extra >> more;
  if (what == "restart" && more.empty()) return parseRestart(arg, extra, why);
  if (!extra.empty()) {
    why = "too many words";
    return std::nullopt;
  }
  auto takesNone = [&](WebCommand::Kind kind) -> std::optional<WebCommand> {
    if (!arg.empty()) {
      why = what + " takes no value";
      return std::nullopt;
    }
    WebCommand c;
    c.kind = kind;
    return c;
  };
  if (what == "pause") return takesNone(WebCommand::Kind::Pause);
  if (what == "run") return takesNone(WebCommand::Kind::Run);
  if (what == "burst") return takesNone(WebCommand::Kind::Burst);
  if (what == "speed") return parseSpeed(arg, why);
  if (what == "step") return parseStep(arg, why);
  return parseBoardCommand(what, arg, why);
}

}  // namespace gpsclock_sim
