// What the browser page may ask of the running board, as text: the words of
// a scenario event ("fix off", "sensor 30,1000,60"), a --faults list, the
// run controls (pause, run, step, speed, restart with a start UTC and
// optionally a receiver dialect) and the scenario the next restart runs
// ("scenario 10s pps off", one line at a time). Parsed and checked in the
// server's thread, carried out in the simulator's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"

namespace gpsclock_sim {

struct WebCommand {
  enum class Kind { Event, Faults, Burst, Pause, Run, Step, Speed, Restart, Scenario };
  // What a Scenario command does to the next restart's scenario.
  enum class ScenarioStep { Add, Clear, Keep };
  Kind kind = Kind::Pause;
  ScenarioEvent event;          // Event (its atMs unused: now)
  Faults faults;                // Faults: rates from now on, spans from now
  std::uint64_t stepMs = 0;     // Step
  Speed speed = Speed::Realtime;  // Speed
  double speedFactor = 1;
  std::int64_t startUtc = 0;    // Restart
  std::optional<Dialect> receiver;  // Restart: how the receiver talks then (none: as now)
  ScenarioStep scenarioStep = ScenarioStep::Add;  // Scenario: Add takes `event` at its atMs
};

// Longest command text taken.
constexpr std::size_t kWebCommandMaxLength = 200;

// On failure returns nothing and sets `why` to one line.
std::optional<WebCommand> parseWebCommand(const std::string& text, std::string& why);

// An event in the words a scenario line gives it after its time ("fix off",
// "pps -300ms", "sensor 30,1000,60"): read back, they give the same event.
std::string scenarioWords(const ScenarioEvent& event);
// A scenario file's line for it: "12340ms fix off".
std::string scenarioLine(const ScenarioEvent& event);

}  // namespace gpsclock_sim
