#include "web_commands.h"

#include <arpa/inet.h>

#include <cstdio>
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

std::optional<WebCommand> parseSpeedCommand(const std::string& arg, std::string& why) {
  WebCommand c;
  c.kind = WebCommand::Kind::Speed;
  if (!parseSpeed(arg, c.speed, c.speedFactor, why)) {
    why = "speed takes " + why;
    return std::nullopt;
  }
  return c;
}

std::optional<WebCommand> parseStep(const std::string& arg, std::string& why) {
  auto ms = parseDurationMs(arg);
  if (!ms || *ms == 0 || *ms > limits::kMaxStepMs) {
    why = "step takes a virtual time of whole milliseconds up to " + std::to_string(limits::kMaxStepMs / 3'600'000) +
          "h, e.g. 100ms or 2s";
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
    why = "restart takes a UTC time such as 2019-12-31T14:59:50Z, years " + std::to_string(limits::kFirstYear) + "-" +
          std::to_string(limits::kLastYear) + ", and a receiver (" + vboard::dialectNames() + ") if another";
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

// "scenario keep" (the run's own --scenario again), "scenario clear" (none)
// or "scenario AT WORDS", a scenario file's line to add.
std::optional<WebCommand> parseScenarioCommand(std::istringstream& words, std::string& why) {
  WebCommand c;
  c.kind = WebCommand::Kind::Scenario;
  std::string at, what, arg, extra;
  words >> at >> what >> arg >> extra;
  if ((at == "keep" || at == "clear") && what.empty()) {
    c.scenarioStep = at == "keep" ? WebCommand::ScenarioStep::Keep : WebCommand::ScenarioStep::Clear;
    return c;
  }
  auto atMs = parseDurationMs(at);
  if (!atMs || what.empty()) {
    why = "scenario takes keep, clear, or a scenario line such as 10s pps off";
    return std::nullopt;
  }
  if (!extra.empty()) {
    why = "too many words";
    return std::nullopt;
  }
  auto event = parseScenarioAction(what, arg, why);
  if (!event) return std::nullopt;
  c.event = *event;
  c.event.atMs = *atMs;
  return c;
}

// The shortest decimal text, without an exponent, that reads back as `v`
// (a sensor value: a few digits before the point).
std::string shortest(double v) {
  char buf[64];
  for (int decimals = 0; decimals <= 17; ++decimals) {
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

std::string scenarioWords(const ScenarioEvent& e) {
  using K = ScenarioEvent::Kind;
  switch (e.kind) {
    case K::Fix:
      return e.fix == FixState::Fix ? "fix on" : e.fix == FixState::TimeOnly ? "fix off" : "fix none";
    case K::PpsOff: return "pps off";
    case K::PpsOn: return "pps on";
    case K::PpsShift:
      return std::string("pps ") + (e.shiftMs < 0 ? "-" : "+") +
             std::to_string(e.shiftMs < 0 ? -e.shiftMs : e.shiftMs) + "ms";
    case K::Sensor: return "sensor " + shortest(e.t) + "," + shortest(e.p) + "," + shortest(e.h);
    case K::SensorOff: return "sensor off";
    case K::SensorOn: return "sensor on";
    case K::SilenceOn: return "silence on";
    case K::SilenceOff: return "silence off";
    case K::HardFault: return "fault hard";
    case K::Leap: return "leap";
    case K::SensorChip: return e.chip == vboard::SensorChip::Bmp280 ? "sensor bmp280" : "sensor bme280";
    case K::Damage: {
      static const char* const kDamage[] = {"drop", "corrupt", "trailing", "short", "letters"};
      return std::string(e.gga ? "gga " : "rmc ") + kDamage[static_cast<int>(e.damage)];
    }
  }
  return "";
}

std::string scenarioLine(const ScenarioEvent& e) { return std::to_string(e.atMs) + "ms " + scenarioWords(e); }

std::optional<WebCommand> parseWebCommand(const std::string& text, std::string& why) {
  if (text.size() > kWebCommandMaxLength) {
    why = "command longer than " + std::to_string(kWebCommandMaxLength) + " characters";
    return std::nullopt;
  }
  std::istringstream words(text);
  std::string what, arg, extra, more;
  words >> what;
  if (what == "scenario") return parseScenarioCommand(words, why);
  words >> arg >> extra >> more;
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
  if (what == "speed") return parseSpeedCommand(arg, why);
  if (what == "step") return parseStep(arg, why);
  return parseBoardCommand(what, arg, why);
}

}  // namespace gpsclock_sim
