#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/net.h"
#include "engine/vcd_writer.h"

namespace {

using engine::Drive;

TEST(Net, WiredAndWithPullUp) {
  engine::Net sda("sda", /*pullUp=*/true);
  int mcu = sda.addDriver("mcu");
  int dev = sda.addDriver("dev");
  std::vector<bool> changes;
  sda.addListener([&](bool level, engine::Cycles) { changes.push_back(level); });
  EXPECT_TRUE(sda.level());
  sda.drive(dev, Drive::Low);
  EXPECT_FALSE(sda.level());
  sda.drive(mcu, Drive::Release);  // releasing while another holds low keeps it low
  EXPECT_FALSE(sda.level());
  sda.drive(dev, Drive::Release);
  EXPECT_TRUE(sda.level());
  EXPECT_EQ(changes, (std::vector<bool>{false, true}));
  EXPECT_EQ(sda.contentions(), 0u);
  sda.drive(mcu, Drive::High);
  sda.drive(dev, Drive::Low);
  EXPECT_FALSE(sda.level());
  EXPECT_EQ(sda.contentions(), 1u);
}

// Drivers that switch straight between High and Low, with no release in
// between, still resolve right after every step.
TEST(Net, DirectSwitchesBetweenLevelsResolveEachStep) {
  struct Step {
    int driver;
    Drive drive;
    bool level;
    std::uint64_t contentions;
  };
  const Step steps[] = {
      {0, Drive::High, true, 0},    {0, Drive::Low, false, 0},    {1, Drive::High, false, 1},
      {0, Drive::High, true, 1},    {2, Drive::Low, false, 2},    {1, Drive::Low, false, 3},
      {0, Drive::Low, false, 3},    {2, Drive::High, false, 4},   {1, Drive::Release, false, 5},
      {0, Drive::Release, true, 5}, {2, Drive::Release, true, 5},
  };
  engine::Net n("n");
  int drivers[3] = {n.addDriver("a"), n.addDriver("b"), n.addDriver("c")};
  int step = 0;
  for (const Step& s : steps) {
    n.drive(drivers[s.driver], s.drive);
    EXPECT_EQ(n.level(), s.level) << "step " << step;
    EXPECT_EQ(n.contentions(), s.contentions) << "step " << step;
    ++step;
  }
}

// A wire of one driver resolves as it would with other drivers that are
// released: the same levels and edges through every drive and change of
// the pulls, and when a second driver comes later it joins the drive
// already there.
TEST(Net, OneDriverResolvesAsManyWithTheOthersReleased) {
  enum Op { kDrive, kPullUp, kWeakPull };
  struct Step {
    Op op;
    Drive drive;  // the drive, or the weak pull
    bool on;      // the pull-up
  };
  const Step steps[] = {
      {kDrive, Drive::High, false},   {kDrive, Drive::Release, false}, {kDrive, Drive::Low, false},
      {kDrive, Drive::Release, false}, {kPullUp, Drive::Release, true}, {kDrive, Drive::Low, false},
      {kDrive, Drive::Release, false}, {kPullUp, Drive::Release, false}, {kWeakPull, Drive::Low, false},
      {kDrive, Drive::High, false},   {kDrive, Drive::Release, false}, {kWeakPull, Drive::High, false},
      {kDrive, Drive::Low, false},    {kWeakPull, Drive::Release, false}, {kDrive, Drive::Release, false},
  };
  engine::Net one("one"), many("many");
  int d1 = one.addDriver("d");
  many.addDriver("idle");
  int dm = many.addDriver("d");
  many.addDriver("idle too");
  std::vector<bool> edgesOne, edgesMany;
  one.addListener([&](bool level, engine::Cycles) { edgesOne.push_back(level); });
  many.addListener([&](bool level, engine::Cycles) { edgesMany.push_back(level); });
  int step = 0;
  for (const Step& s : steps) {
    for (auto [net, d] : {std::pair{&one, d1}, std::pair{&many, dm}}) {
      if (s.op == kDrive) net->drive(d, s.drive);
      if (s.op == kPullUp) net->setPullUp(s.on);
      if (s.op == kWeakPull) net->setWeakPull(s.drive);
    }
    EXPECT_EQ(one.level(), many.level()) << "step " << step;
    ++step;
  }
  EXPECT_EQ(edgesOne, edgesMany);
  EXPECT_GE(edgesOne.size(), 8u) << "the steps change the level often";

  // Held low alone, then a second driver that releases: still low, until
  // the first lets go too.
  engine::Net later("later", /*pullUp=*/true);
  int first = later.addDriver("first");
  later.drive(first, Drive::Low);
  int second = later.addDriver("second");
  later.drive(second, Drive::Release);
  EXPECT_FALSE(later.level());
  later.drive(first, Drive::Release);
  EXPECT_TRUE(later.level());
  later.drive(second, Drive::High);
  later.drive(first, Drive::Low);
  EXPECT_EQ(later.contentions(), 1u);
}

int makeUpChanges = 0;
void countMakeUpChange() { ++makeUpChanges; }

// With one driver, each drive's own level (or none where the wire keeps its
// last one, and none at all with a second driver); the watcher hears of
// each change of the pulls and the drivers.
TEST(Net, OneDriverTellsTheLevelOfEachDriveAndItsWatcherEachChange) {
  struct Case {
    const char* name;
    bool pullUp;
    Drive weakPull;
    bool secondDriver;
    int release, low, high;  // soloLevel of each drive
  };
  const Case cases[] = {
      {"no pulls: released, it keeps its level", false, Drive::Release, false, -1, 0, 1},
      {"board pull-up", true, Drive::Release, false, 1, 0, 1},
      {"weak pull-down", false, Drive::Low, false, 0, 0, 1},
      {"weak pull-up", false, Drive::High, false, 1, 0, 1},
      {"a second driver", true, Drive::Release, true, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Net n("n");
    n.addDriver("d");
    n.watchMakeUp(countMakeUpChange);
    makeUpChanges = 0;
    n.setPullUp(c.pullUp);
    n.setWeakPull(c.weakPull);
    if (c.secondDriver) n.addDriver("other");
    EXPECT_EQ(makeUpChanges, c.secondDriver ? 3 : 2);
    EXPECT_EQ(n.soloLevel(Drive::Release), c.release);
    EXPECT_EQ(n.soloLevel(Drive::Low), c.low);
    EXPECT_EQ(n.soloLevel(Drive::High), c.high);
  }
}

// Plain-function and std::function listeners run in the order added, and
// a plain listener's context lives exactly as long as the net keeps it.
TEST(Net, ListenersOfBothKindsRunInOrderAndKeepTheirContext) {
  std::string log;
  auto context = std::make_shared<std::string>("b");
  std::weak_ptr<std::string> watch = context;
  {
    engine::Net n("n");
    int d = n.addDriver("d");
    n.addListener([&](bool level, engine::Cycles) { log += level ? "A" : "a"; });
    n.addListener(
        [](void* c, bool level, engine::Cycles) {
          auto* text = static_cast<std::string*>(c);
          text->push_back(level ? 'B' : 'b');
        },
        context.get(), context);
    n.addListener([&](bool level, engine::Cycles) { log += level ? "C" : "c"; });
    context.reset();
    n.drive(d, Drive::High);
    n.drive(d, Drive::Low);
    EXPECT_EQ(log, "ACac");
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(*watch.lock(), "bBb");
  }
  EXPECT_TRUE(watch.expired());
}

// A mirrored register bit takes the level when the mirror is set up,
// follows it, touches no other bit, and is already up to date when the
// listeners hear of the change.
TEST(Net, MirroredBitFollowsTheLevelBeforeListenersRun) {
  volatile std::uint32_t word = 0xA5000000u;
  engine::Net n("n", /*pullUp=*/true);
  n.mirrorLevel(&word, 1u << 3);
  EXPECT_EQ(word, 0xA5000008u);
  int d = n.addDriver("d");
  std::vector<std::uint32_t> seen;
  n.addListener([&](bool, engine::Cycles) { seen.push_back(static_cast<std::uint32_t>(word)); });
  n.drive(d, Drive::Low);
  n.drive(d, Drive::Low);
  n.drive(d, Drive::Release);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0xA5000000u, 0xA5000008u}));
  EXPECT_EQ(word, 0xA5000008u);
}

TEST(Net, FloatingWireKeepsLastLevel) {
  engine::Net n("n", false, false);
  int d = n.addDriver("d");
  n.drive(d, Drive::High);
  n.drive(d, Drive::Release);
  EXPECT_TRUE(n.level());
}

TEST(VcdWriter, WritesHeaderInitialValuesAndChanges) {
  engine::boardClock().reset();
  engine::Net clk("clk", false, false);
  int d = clk.addDriver("mcu");
  std::string path = ::testing::TempDir() + "/engine_test.vcd";
  {
    engine::VcdWriter vcd;
    vcd.addNet(clk, "PB14_LED_CLK");
    ASSERT_TRUE(vcd.open(path));
    engine::boardClock().advance(72);  // 1 us
    clk.drive(d, Drive::High);
    engine::boardClock().advance(72);
    clk.drive(d, Drive::Low);
  }
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_NE(text.find("$timescale 1ns $end"), std::string::npos);
  EXPECT_NE(text.find("$var wire 1 ! PB14_LED_CLK $end"), std::string::npos);
  EXPECT_NE(text.find("$enddefinitions $end\n#0\n0!\n#1000\n1!\n#2000\n0!\n"), std::string::npos) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A window of cycles [1000, 2000) over changes before, at its start, inside,
// at its end and after it; the wires keep the codes they were given.
TEST(VcdWriter, AWindowStartsWithTheLevelsThenAndEndsAtItsEnd) {
  struct Case {
    engine::Cycles from, until;
    const char* body;  // after $enddefinitions
  } cases[] = {
      // The change at 500 is in the levels at 1000 (13888 ns); the one at
      // 1000 goes under the window's first time line; 2000 and on are out.
      {1000, 2000, "#13888\n1&\n0(\n1(\n#20833\n0&\n#27777\n"},
      // A window after the run's end: no time of it was run.
      {10000, 20000, ""},
      // A window from before open() traces from open() on.
      {0, 1200, "#0\n0&\n0(\n#6944\n1&\n#13888\n1(\n#16666\n"},
  };
  for (const Case& c : cases) {
    engine::boardClock().reset();
    engine::Net a("a", false, false), b("b", false, false);
    int da = a.addDriver("mcu"), db = b.addDriver("mcu");
    std::string path = ::testing::TempDir() + "/engine_window.vcd";
    {
      engine::VcdWriter vcd;
      vcd.addNet(a, "A", 5);
      vcd.addNet(b, "B", 7);
      vcd.setWindow(c.from, c.until);
      ASSERT_TRUE(vcd.open(path));
      auto at = [&](engine::Cycles cycle) { engine::boardClock().advance(cycle - engine::boardClock().now()); };
      at(500);
      a.drive(da, Drive::High);
      at(1000);
      b.drive(db, Drive::High);
      at(1500);
      a.drive(da, Drive::Low);
      at(2000);
      a.drive(da, Drive::High);
      at(2500);
      b.drive(db, Drive::Low);
      b.drive(db, Drive::High);
      at(3000);
    }
    std::string text = readFile(path);
    EXPECT_NE(text.find("$var wire 1 & A $end\n$var wire 1 ( B $end\n"), std::string::npos) << text;
    std::string marker = "$enddefinitions $end\n";
    ASSERT_NE(text.find(marker), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find(marker) + marker.size()), c.body) << c.from << "+" << c.until;
  }
}

// The writer keeps the low 52 bits of a change's cycle with the change and
// the high part apart: times on either side of 2^52 cycles (two years) and
// of a later jump, and a window across the mark, come out whole.
TEST(VcdWriter, TimesPastTwoToTheFiftySecondCycleComeOutWhole) {
  const engine::Cycles mark = engine::Cycles{1} << 52;
  auto time = [](engine::Cycles c) { return "#" + std::to_string(engine::cyclesToNs(c)) + "\n"; };
  struct Case {
    engine::Cycles from, until;
    std::string body;  // after $enddefinitions
  } cases[] = {
      {0, ~engine::Cycles{0},
       time(mark - 2) + "0!\n" + time(mark - 1) + "1!\n" + time(mark) + "0!\n" + time(mark + 1) + "1!\n" +
           time(3 * mark + 5) + "0!\n" + time(3 * mark + 5)},
      {mark - 1, mark + 1, time(mark - 1) + "0!\n1!\n" + time(mark) + "0!\n" + time(mark + 1)},
      {mark, 3 * mark, time(mark) + "1!\n0!\n" + time(mark + 1) + "1!\n" + time(3 * mark)},
  };
  for (const Case& c : cases) {
    engine::boardClock().reset();
    engine::boardClock().advance(mark - 2);
    engine::Net a("a", false, false);
    int d = a.addDriver("mcu");
    std::string path = ::testing::TempDir() + "/engine_epoch.vcd";
    {
      engine::VcdWriter vcd;
      vcd.addNet(a, "A");
      vcd.setWindow(c.from, c.until);
      ASSERT_TRUE(vcd.open(path));
      for (int step = 0; step < 3; ++step) {
        engine::boardClock().advance(1);
        a.drive(d, step % 2 == 0 ? Drive::High : Drive::Low);
      }
      engine::boardClock().advance(2 * mark + 4);
      a.drive(d, Drive::Low);
      EXPECT_TRUE(vcd.close());
    }
    std::string text = readFile(path);
    std::string marker = "$enddefinitions $end\n";
    ASSERT_NE(text.find(marker), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find(marker) + marker.size()), c.body) << c.from << "+" << c.until;
  }
}

}  // namespace
