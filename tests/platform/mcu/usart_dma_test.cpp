// USART2 reception through DMA1 channel 6 into a circular ring.
#include <array>
#include <utility>
#include <vector>

#include "mcu_fixture.h"

namespace {

UART_HandleTypeDef huart;
DMA_HandleTypeDef hdma;
std::vector<std::pair<engine::Cycles, std::uint32_t>> dmaIrqs;  // cycle and remaining count at entry
int usartIrqs = 0;

void dmaHandler() {
  dmaIrqs.emplace_back(engine::boardClock().now(), DMA1_Channel6->CNDTR);
  HAL_DMA_IRQHandler(&hdma);
}

void usartHandler() {
  ++usartIrqs;
  HAL_UART_IRQHandler(&huart);
}

std::uint8_t byteNo(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 3); }

class UsartDmaTest : public McuTest {
 protected:
  void SetUp() override {
    McuTest::SetUp();
    dmaIrqs.clear();
    usartIrqs = 0;
    ring_.fill(0);
    clockTo72MHz();
    gatesOn({RCC_GATE_GPIOA, RCC_GATE_DMA1, RCC_GATE_USART2});
    mcu::cpuCore().setHandler(DMA1_Channel6_IRQn, dmaHandler);
    mcu::cpuCore().setHandler(USART2_IRQn, usartHandler);
    HAL_NVIC_EnableIRQ(DMA1_Channel6_IRQn);
    HAL_NVIC_EnableIRQ(USART2_IRQn);
    huart = UART_HandleTypeDef{};
    huart.Instance = USART2;
    huart.Init = {9600, UART_WORDLENGTH_8B, UART_STOPBITS_1, UART_PARITY_NONE, UART_MODE_TX_RX,
                  UART_HWCONTROL_NONE, UART_OVERSAMPLING_16};
    hdma = DMA_HandleTypeDef{};
    hdma.Instance = DMA1_Channel6;
    hdma.Init = {DMA_PERIPH_TO_MEMORY, DMA_PINC_DISABLE, DMA_MINC_ENABLE, DMA_PDATAALIGN_BYTE,
                 DMA_MDATAALIGN_BYTE, DMA_CIRCULAR, DMA_PRIORITY_LOW};
    ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
    ASSERT_EQ(HAL_DMA_Init(&hdma), HAL_OK);
    __HAL_LINKDMA(&huart, hdmarx, hdma);
  }

  HAL_StatusTypeDef start() { return HAL_UART_Receive_DMA(&huart, ring_.data(), 256); }

  static void feed(std::size_t count, std::size_t first = 0) {
    for (std::size_t i = first; i < first + count; ++i) {
      mcu::usart2Receive(byteNo(i));
      takeInterrupts();
    }
  }

  // Where the next byte lands, as the firmware computes it.
  static std::uint32_t writePosition() { return (256u - __HAL_DMA_GET_COUNTER(&hdma)) % 256u; }

  std::array<std::uint8_t, 256> ring_{};
};

TEST_F(UsartDmaTest, RemainingCountGivesTheWritePositionAcrossTheWrap) {
  for (std::size_t n : {1u, 127u, 128u, 129u, 255u, 256u, 257u, 513u}) {
    SCOPED_TRACE(n);
    SetUp();
    ASSERT_EQ(start(), HAL_OK);
    feed(n);
    std::uint32_t remaining = __HAL_DMA_GET_COUNTER(&hdma);
    EXPECT_GE(remaining, 1u);
    EXPECT_LE(remaining, 256u);
    EXPECT_EQ(writePosition(), n % 256);
    EXPECT_EQ(ring_[(n - 1) % 256], byteNo(n - 1));
    if (n > 256) {
      EXPECT_EQ(ring_[0], byteNo(256)) << "the second pass overwrites the first";
    }
    // Half and full buffer each raise the channel's interrupt once.
    EXPECT_EQ(dmaIrqs.size(), n / 128);
    EXPECT_EQ(mcu::usart2LostBytes(), 0u);
  }
}

struct StartCase {
  const char* name;
  bool startedBefore;
  bool nullBuffer;
  std::uint16_t size;
  HAL_StatusTypeDef status;
};

TEST_F(UsartDmaTest, ReceiveDmaStatuses) {
  const StartCase cases[] = {
      {"started", false, false, 256, HAL_OK},
      {"null buffer", false, true, 256, HAL_ERROR},
      {"zero length", false, false, 0, HAL_ERROR},
      {"already receiving", true, false, 256, HAL_BUSY},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.startedBefore) {
      ASSERT_EQ(start(), HAL_OK);
    }
    EXPECT_EQ(HAL_UART_Receive_DMA(&huart, c.nullBuffer ? nullptr : ring_.data(), c.size), c.status);
    bool receiving = c.status == HAL_OK || c.startedBefore;
    EXPECT_EQ((USART2->CR3 & USART_CR3_DMAR) != 0, receiving);
    EXPECT_EQ((USART2->CR3 & USART_CR3_EIE) != 0, receiving);
    EXPECT_EQ((USART2->CR1 & USART_CR1_PEIE) != 0, receiving);
  }
}

TEST_F(UsartDmaTest, BytesBeforeTheStartAreLostAndCounted) {
  feed(3);
  EXPECT_EQ(mcu::usart2LostBytes(), 3u);
  ASSERT_EQ(start(), HAL_OK);
  feed(1, 3);
  EXPECT_EQ(ring_[0], byteNo(3)) << "a stale byte in the data register must not reach the ring";
  EXPECT_EQ(writePosition(), 1u);
  EXPECT_EQ(mcu::usart2LostBytes(), 3u);
}

TEST_F(UsartDmaTest, LineErrorEndsReceptionOnlyWhileErrorInterruptsAreOn) {
  for (bool errorInterruptsOff : {false, true}) {
    SCOPED_TRACE(errorInterruptsOff ? "error interrupts off" : "error interrupts on");
    SetUp();
    ASSERT_EQ(start(), HAL_OK);
    if (errorInterruptsOff) {  // what the UART task does right after the start
      USART2->CR1 &= ~USART_CR1_PEIE;
      USART2->CR3 &= ~USART_CR3_EIE;
    }
    feed(2);
    mcu::usart2LineError();
    takeInterrupts();
    feed(2, 2);
    EXPECT_EQ(usartIrqs, errorInterruptsOff ? 0 : 1);
    EXPECT_EQ(writePosition(), errorInterruptsOff ? 4u : 2u);
    EXPECT_EQ(huart.RxState, errorInterruptsOff ? HAL_UART_STATE_BUSY_RX : HAL_UART_STATE_READY);
  }
}

TEST_F(UsartDmaTest, NormalModeStopsAfterOneBufferAndCanBeRestarted) {
  hdma.Init.Mode = DMA_NORMAL;
  ASSERT_EQ(HAL_DMA_Init(&hdma), HAL_OK);
  ASSERT_EQ(HAL_UART_Receive_DMA(&huart, ring_.data(), 4), HAL_OK);
  feed(6);
  EXPECT_EQ(__HAL_DMA_GET_COUNTER(&hdma), 0u);
  EXPECT_EQ(mcu::usart2LostBytes(), 2u);
  EXPECT_EQ(huart.RxState, HAL_UART_STATE_READY);
  EXPECT_EQ(HAL_UART_Receive_DMA(&huart, ring_.data(), 4), HAL_OK);
}

TEST_F(UsartDmaTest, BaudRateFollowsPclk1) {
  EXPECT_EQ(mcu::usart2BaudRate(), 9600u);
  ASSERT_EQ(start(), HAL_OK);
  // APB1 down to 18 MHz after the UART was set up: it now listens at 4800.
  RCC_ClkInitTypeDef clk{RCC_CLOCKTYPE_PCLK1, 0, 0, RCC_HCLK_DIV4, 0};
  ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_OK);
  EXPECT_EQ(mcu::usart2BaudRate(), 4800u);
  expectMisuse_ = true;
  testing::internal::CaptureStderr();
  feed(1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("USART2 receives at 4800 baud"), std::string::npos);
  EXPECT_EQ(writePosition(), 0u);
  EXPECT_EQ(mcu::usart2LostBytes(), 1u);
}

// The same byte stream at line rate, twice from power-on, gives the same
// ring, the same counter and the same interrupt cycles.
TEST_F(UsartDmaTest, ByteStreamIntoTheRingIsDeterministic) {
  struct Run {
    std::array<std::uint8_t, 256> ring;
    std::uint32_t remaining;
    std::vector<std::pair<engine::Cycles, std::uint32_t>> irqs;
  };
  auto run = [this] {
    SetUp();
    EXPECT_EQ(start(), HAL_OK);
    engine::Cycles t0 = now();
    for (std::size_t i = 0; i < 300; ++i)
      engine::boardClock().scheduleAt(t0 + (i + 1) * engine::kUartByteCycles9600, [i] { mcu::usart2Receive(byteNo(i)); });
    while (engine::boardClock().advanceToNextEvent()) {
    }
    return std::make_pair(t0, Run{ring_, __HAL_DMA_GET_COUNTER(&hdma), dmaIrqs});
  };
  auto [t0, first] = run();
  auto [t0Again, second] = run();
  EXPECT_EQ(t0, t0Again);
  EXPECT_EQ(first.ring, second.ring);
  EXPECT_EQ(first.remaining, second.remaining);
  EXPECT_EQ(first.irqs, second.irqs);
  EXPECT_EQ(first.remaining, 256u - 300u % 256u);
  // Half and full buffer, each taken before the next byte arrives.
  ASSERT_EQ(first.irqs.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    engine::Cycles byteAt = t0 + (k + 1) * 128 * engine::kUartByteCycles9600;
    EXPECT_GE(first.irqs[k].first, byteAt);
    EXPECT_LT(first.irqs[k].first, byteAt + engine::kUartByteCycles9600);
    EXPECT_EQ(first.irqs[k].second, k == 0 ? 128u : 256u);
  }
}

}  // namespace
