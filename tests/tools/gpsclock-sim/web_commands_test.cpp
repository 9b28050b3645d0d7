#include "web_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using gpsclock_sim::parseScenarioAction;
using gpsclock_sim::parseWebAddress;
using gpsclock_sim::parseWebCommand;
using gpsclock_sim::scenarioLine;
using gpsclock_sim::scenarioWords;
using gpsclock_sim::WebCommand;
using Kind = gpsclock_sim::WebCommand::Kind;
using EventKind = gpsclock_sim::ScenarioEvent::Kind;

TEST(WebAddress, LoopbackByDefaultAndOnlyValidAddressesAndPorts) {
  auto def = parseWebAddress("");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->host, "127.0.0.1");
  EXPECT_EQ(def->port, 8080);
  auto portOnly = parseWebAddress("9000");
  ASSERT_TRUE(portOnly);
  EXPECT_EQ(portOnly->host, "127.0.0.1");
  EXPECT_EQ(portOnly->port, 9000);
  auto any = parseWebAddress("0.0.0.0:65535");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->host, "0.0.0.0");
  EXPECT_EQ(any->port, 65535);
  for (const char* bad : {"0", "65536", "123456", "80x", ":80", "1.2.3:80", "256.0.0.1:80", "localhost:80",
                          "127.0.0.1:", "127.0.0.1:-1", "::1:80"})
    EXPECT_FALSE(parseWebAddress(bad)) << bad;
}

TEST(WebCommands, SteeringAndBoardCommandsParse) {
  std::string why;
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {{"pause", Kind::Pause},       {"run", Kind::Run},          {"step 250ms", Kind::Step},
               {"speed realtime", Kind::Speed}, {"speed 20", Kind::Speed},  {"speed max", Kind::Speed},
               {"burst", Kind::Burst},       {"faults corrupt=0.1,silence=2s+3s", Kind::Faults},
               {"faults", Kind::Faults},     {"fix off", Kind::Event},    {"sensor 30,1000,60", Kind::Event},
               {"restart 2019-12-31T14:59:50Z", Kind::Restart}};
  for (const Case& c : cases) {
    auto cmd = parseWebCommand(c.text, why);
    ASSERT_TRUE(cmd) << c.text << ": " << why;
    EXPECT_EQ(cmd->kind, c.kind) << c.text;
  }
  auto step = parseWebCommand("step 250ms", why);
  EXPECT_EQ(step->stepMs, 250u);
  auto speed = parseWebCommand("speed 2.5", why);
  EXPECT_EQ(speed->speed, gpsclock_sim::Speed::Factor);
  EXPECT_DOUBLE_EQ(speed->speedFactor, 2.5);
  auto faults = parseWebCommand("faults corrupt=0.1,silence=2s+3s", why);
  EXPECT_DOUBLE_EQ(faults->faults.corruptRate, 0.1);
  ASSERT_EQ(faults->faults.silence.size(), 1u);
  EXPECT_EQ(faults->faults.silence[0].fromMs, 2000u);
  auto fix = parseWebCommand("fix none", why);
  EXPECT_EQ(fix->event.kind, EventKind::Fix);
  EXPECT_EQ(fix->event.fix, gpsclock_sim::FixState::NoTime);
  EXPECT_EQ(parseWebCommand("restart 2019-12-31T14:59:50Z", why)->startUtc, 1577804390);
  EXPECT_FALSE(parseWebCommand("restart 2019-12-31T14:59:50Z", why)->receiver);
  EXPECT_EQ(parseWebCommand("restart 2019-12-31T14:59:50Z overfill", why)->receiver, vboard::Dialect::Overfill);
  EXPECT_EQ(parseWebCommand("rmc corrupt", why)->event.kind, EventKind::Damage);
  EXPECT_EQ(parseWebCommand("pps +300ms", why)->event.shiftMs, 300);
  EXPECT_EQ(parseWebCommand("leap", why)->event.kind, EventKind::Leap);
}

TEST(WebCommands, MalformedCommandsAreRefusedWithAReason) {
  for (const char* bad : {"", "jump", "pause now", "step", "step 0ms", "step 25h", "step fast", "speed 0",
                          "speed -2", "speed fast", "speed 1e9", "restart", "restart tomorrow",
                          "restart 1999-12-31T14:59:50Z", "restart 2019-12-31T14:59:50Z sirf",
                          "restart 2019-12-31T14:59:50Z gps now", "faults corrupt=2",
                          "faults what=1", "faults hse=dead", "faults drop=0.1,lse=dead", "fix sideways", "sensor 30,1000", "sensor 200,1000,50",
                          "sensor 20,1000,101", "fault soft", "pps on off", "scenario", "scenario later fix off",
                          "scenario 10s", "scenario 10s fix sideways", "scenario 10s pps on off", "scenario keep now"}) {
    std::string why;
    EXPECT_FALSE(parseWebCommand(bad, why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
  std::string why;
  EXPECT_FALSE(parseWebCommand("fix " + std::string(300, 'x'), why));
  EXPECT_NE(why.find("longer"), std::string::npos);
}

TEST(WebCommands, ScenarioLinesForTheNextRestart) {
  std::string why;
  auto add = parseWebCommand("scenario 1m30s pps -250ms", why);
  ASSERT_TRUE(add) << why;
  EXPECT_EQ(add->kind, Kind::Scenario);
  EXPECT_EQ(add->scenarioStep, WebCommand::ScenarioStep::Add);
  EXPECT_EQ(add->event.atMs, 90'000u);
  EXPECT_EQ(add->event.kind, EventKind::PpsShift);
  EXPECT_EQ(add->event.shiftMs, -250);
  EXPECT_EQ(parseWebCommand("scenario clear", why)->scenarioStep, WebCommand::ScenarioStep::Clear);
  EXPECT_EQ(parseWebCommand("scenario keep", why)->scenarioStep, WebCommand::ScenarioStep::Keep);
}

// What the page saves must read back as the same events, or a replay shows
// other screens.
TEST(ScenarioWords, EveryEventReadsBackAsItself) {
  for (const char* words : {"fix on", "fix off", "fix none", "pps on", "pps off", "pps +300ms", "pps -1ms",
                            "sensor 23.5,1013.25,45", "sensor -40,300,0", "sensor 0.1,1000.05,33.3", "sensor off",
                            "sensor on", "sensor bme280", "sensor bmp280", "silence on", "silence off", "fault hard", "leap", "rmc drop", "rmc corrupt",
                            "gga trailing", "gga short", "rmc letters"}) {
    std::string text(words), why;
    std::size_t space = text.find(' ');
    auto event = parseScenarioAction(text.substr(0, space), space == std::string::npos ? "" : text.substr(space + 1), why);
    ASSERT_TRUE(event) << words << ": " << why;
    event->atMs = 12'345;
    EXPECT_EQ(scenarioWords(*event), text);
    EXPECT_EQ(scenarioLine(*event), "12345ms " + text);
    auto again = parseWebCommand("scenario " + scenarioLine(*event), why);
    ASSERT_TRUE(again) << words << ": " << why;
    EXPECT_EQ(again->event.atMs, 12'345u);
    EXPECT_EQ(scenarioWords(again->event), text);
  }
}

// One definition of each range: what the command line or the scenario file
// refuses, the page refuses too, and the other way round.
TEST(WebCommands, TakeWhatTheCommandLineAndTheScenarioFileTake) {
  struct Case {
    const char* option;  // the command line's, or "scenario" for a line of the file
    const char* word;    // the page's command
    const char* value;
    bool taken;
  } cases[] = {
      {"--speed", "speed", "0.01", true},          {"--speed", "speed", "100000", true},
      {"--speed", "speed", "2.5e1", true},         {"--speed", "speed", "1e-13", false},
      {"--speed", "speed", "0.009", false},        {"--speed", "speed", "1e6", false},
      {"--speed", "speed", "0x10", false},         {"--speed", "speed", "inf", false},
      {"--speed", "speed", "nan", false},          {"--sensor", "sensor", "85,1100,100", true},
      {"--sensor", "sensor", "-40,300,0", true},   {"--sensor", "sensor", "85.5,1000,50", false},
      {"--sensor", "sensor", "0x14,1000,50", false}, {"scenario", "pps", "+300ms", true},
      {"scenario", "pps", "-999ms", true},         {"scenario", "pps", "+0.5ms", false},
      {"scenario", "pps", "+1s", false},           {"scenario", "pps", "+0x10ms", false},
      {"scenario", "sensor", "30,1000,60", true},  {"scenario", "sensor", "30,1000,1e3", false},
  };
  const std::string file = ::testing::TempDir() + "/same_ranges.txt";
  for (const Case& c : cases) {
    const std::string named = std::string(c.option) + " " + c.value;
    bool elsewhere;
    if (std::string(c.option) == "scenario") {
      std::ofstream(file) << "1s " << c.word << " " << c.value << "\n";
      std::string error;
      elsewhere = gpsclock_sim::readScenario(file, error).has_value();
    } else {
      const char* argv[] = {"gpsclock-sim", c.option, c.value};
      elsewhere = gpsclock_sim::parseOptions(3, argv).status == gpsclock_sim::ParseResult::Status::Run;
    }
    std::string why;
    const bool page = parseWebCommand(std::string(c.word) + " " + c.value, why).has_value();
    EXPECT_EQ(elsewhere, c.taken) << named;
    EXPECT_EQ(page, c.taken) << named << ": " << why;
  }
}

}  // namespace
