// The firmware's two heavy pure functions cost the chip's cycles on the
// host: each call from the firmware is charged what the cost model says,
// and still computes what it did.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "engine/clock.h"
#include "engine/cost_model.h"
#include "lib/printf_stdarg.h"
#include "tasks/mk_time.h"

namespace {

// As the display mail calls the printer: with a va_list.
int printVia(char* buf, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = lib::vsprintfBounded(buf, size, format, args);
  va_end(args);
  return n;
}

TEST(FirmwareCosts, MkTimeAndThePrinterAreChargedTheCostModelsCyclesAtEachCall) {
  struct Case {
    const char* what;
    std::uint32_t engine::CostModel::*cost;
    std::function<std::string()> call;
    std::string result;
  };
  const Case cases[] = {
      {"mkTime", &engine::CostModel::mkTime,
       [] {
         tm t{};
         t.tm_year = 119;
         t.tm_mon = 11;
         t.tm_mday = 31;
         t.tm_hour = 14;
         t.tm_min = 59;
         t.tm_sec = 70;  // one past the minute: normalised
         const std::int64_t seconds = mkTime(&t);
         return std::to_string(seconds) + " " + std::to_string(t.tm_min) + ":" + std::to_string(t.tm_sec);
       },
       "1577804410 0:10"},
      {"printer", &engine::CostModel::printer,
       [] {
         char buf[16];
         const int n = printVia(buf, sizeof buf, "%02u:%s", 7u, "ok");
         return std::string(buf) + " " + std::to_string(n);
       },
       "07:ok 5"},
  };
  const engine::CostModel saved = engine::costModel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::uint32_t cycles : {saved.*c.cost, 1000u}) {
      engine::boardClock().reset();
      engine::costModel().*c.cost = cycles;
      EXPECT_EQ(c.call(), c.result);
      EXPECT_EQ(engine::boardClock().now(), cycles) << "one charge, of the cost model's figure";
    }
    engine::costModel() = saved;
  }
}

}  // namespace
