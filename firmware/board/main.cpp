// From reset to the running scheduler: board set-up, the task table, the
// console banner, and the heartbeat LED task.
#include "board/main.h"

#include "board/devices.h"
#include "board/tasks.h"
#include "lib/printf_stdarg.h"

// Driver objects, constructed in declaration order before main(); nothing
// here touches a pin.
BME280 bme280(0xEC, gpio{BME_SCL_GPIO_Port, BME_SCL_Pin}, gpio{BME_SDA_GPIO_Port, BME_SDA_Pin});
MAX7219 max7219(gpio{LED_LOAD_GPIO_Port, LED_LOAD_Pin}, gpio{LED_CLK_GPIO_Port, LED_CLK_Pin},
                gpio{LED_DIN_GPIO_Port, LED_DIN_Pin});
SC1602_I2C sc1602(0x4E, gpio{LCD_SCL_GPIO_Port, LCD_SCL_Pin}, gpio{LCD_SDA_GPIO_Port, LCD_SDA_Pin}, 1);

osThreadId defaultTaskHandle;
osThreadId testI2cTaskHandle;
osThreadId sc1602TaskHandle;
osThreadId bme280TaskHandle;
osThreadId uartTaskHandle;
osThreadId clockTaskHandle;
osThreadId max7219TaskHandle;

UART_HandleTypeDef huart2;
DMA_HandleTypeDef hdma_usart2_rx;
RTC_HandleTypeDef hrtc;
TIM_HandleTypeDef htim4;

namespace {

// The task table, in creation order. The LCD task must come before the
// sensor task: it creates the LCD mail queue the sensor task posts to.
osThreadDef(defaultTask, StartDefaultTask, osPriorityIdle, 0, 128);
osThreadDef(testI2cTask, StartTestI2CTask, osPriorityIdle, 0, 256);
osThreadDef(sc1602Task, TaskSc1602, osPriorityIdle, 0, 256);
osThreadDef(bme280Task, TaskBme280, osPriorityIdle, 0, 160);
osThreadDef(uartTask, TaskUart, osPriorityIdle, 0, 1024);
osThreadDef(clockTask, TaskClock, osPriorityNormal, 0, 512);
osThreadDef(max7219Task, TaskMax7219, osPriorityBelowNormal, 0, 128);

// Passes without a pulse before the LED starts blinking: two ticks a pass,
// so about four seconds.
constexpr uint32_t kPassesBeforeBlink = 2000;

constexpr uint32_t kCrystalSysclkHz = 72000000u;

}  // namespace

int main(void) {
  // Set-up results are not examined: a clock, RTC or UART failure does not
  // stop the start-up.
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_DMA_Init();
  MX_RTC_Init();
  MX_USART2_UART_Init();

  // Each handle is stored before the next creation: the PPS callback may
  // read them as soon as the scheduler runs.
  defaultTaskHandle = osThreadCreate(osThread(defaultTask), NULL);
  testI2cTaskHandle = osThreadCreate(osThread(testI2cTask), NULL);
  sc1602TaskHandle = osThreadCreate(osThread(sc1602Task), NULL);
  bme280TaskHandle = osThreadCreate(osThread(bme280Task), NULL);
  uartTaskHandle = osThreadCreate(osThread(uartTask), NULL);
  clockTaskHandle = osThreadCreate(osThread(clockTask), NULL);
  max7219TaskHandle = osThreadCreate(osThread(max7219Task), NULL);

  tiny_printf("\n\n");
  tiny_printf("SC1602 + BME280 STM32F103C8T6 FreeRTOS\n");
  tiny_printf("gpsclock: GPS-disciplined desk clock firmware\n");

  osKernelStart();
  for (;;) {
  }
}

namespace {

// Where the RTC's clock came from; without one the RTC is left alone, as
// its registers would never take a write.
uint32_t rtcClockSource = RCC_RTCCLKSOURCE_NO_CLK;

// The system clock: 72 MHz from the 8 MHz crystal through the PLL or, when
// the crystal does not start, 64 MHz from the internal oscillator (HSI/2
// x 16), with the same bus dividers. The HAL derives the time base,
// SysTick and the baud rate from whichever clock results.
void configureSystemClock() {
  RCC_OscInitTypeDef osc = {};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  osc.HSEState = RCC_HSE_ON;
  osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  osc.PLL.PLLMUL = RCC_PLL_MUL9;
  if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
    osc.HSEState = RCC_HSE_OFF;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSI_DIV2;
    osc.PLL.PLLMUL = RCC_PLL_MUL16;
    HAL_RCC_OscConfig(&osc);
  }

  RCC_ClkInitTypeDef clk = {};
  clk.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = RCC_HCLK_DIV2;
  clk.APB2CLKDivider = RCC_HCLK_DIV1;
  HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2);
  if (HAL_RCC_GetSysClockFreq() != kCrystalSysclkHz) {
    tiny_printf("clock: no HSE crystal, running at %u MHz from HSI\n",
                static_cast<unsigned>(HAL_RCC_GetSysClockFreq() / 1000000u));
  }
}

// The RTC on the 32.768 kHz watch crystal or, when it does not start, on
// the internal 40 kHz LSI; nothing else depends on it.
void configureRtcClock() {
  RCC_OscInitTypeDef osc = {};
  osc.OscillatorType = RCC_OSCILLATORTYPE_LSE;
  osc.LSEState = RCC_LSE_ON;
  osc.PLL.PLLState = RCC_PLL_NONE;
  rtcClockSource = RCC_RTCCLKSOURCE_LSE;
  if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
    osc.LSEState = RCC_LSE_OFF;
    HAL_RCC_OscConfig(&osc);
    osc.OscillatorType = RCC_OSCILLATORTYPE_LSI;
    osc.LSIState = RCC_LSI_ON;
    if (HAL_RCC_OscConfig(&osc) == HAL_OK) {
      rtcClockSource = RCC_RTCCLKSOURCE_LSI;
      tiny_printf("clock: no LSE crystal, RTC on LSI\n");
    } else {
      rtcClockSource = RCC_RTCCLKSOURCE_NO_CLK;
      tiny_printf("clock: no LSE crystal and no LSI, RTC stopped\n");
    }
  }

  RCC_PeriphCLKInitTypeDef periph = {};
  periph.PeriphClockSelection = RCC_PERIPHCLK_RTC;
  periph.RTCClockSelection = rtcClockSource;
  HAL_RCCEx_PeriphCLKConfig(&periph);
}

}  // namespace

// The system clock first: it never waits for the watch crystal, whose
// start-up may take seconds or never end.
void SystemClock_Config(void) {
  configureSystemClock();
  configureRtcClock();
  // The software I2C buses time their phases with the cycle counter.
  DWT_EnableCycleCounter();
}

void initPins(GPIO_TypeDef* port, uint32_t pins, uint32_t mode, uint32_t pull, uint32_t speed) {
  GPIO_InitTypeDef init = {};
  init.Pin = pins;
  init.Mode = mode;
  init.Pull = pull;
  init.Speed = speed;
  HAL_GPIO_Init(port, &init);
}

void MX_GPIO_Init(void) {
  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOD_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();

  // Levels first, so every output starts at its level when it turns on.
  HAL_GPIO_WritePin(HEARTBEAT_GPIO_Port, HEARTBEAT_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOB, BME_SDA_Pin | BME_SCL_Pin | LCD_SDA_Pin | LCD_SCL_Pin | LED_DIN_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOB, TIMING_Pin | LED_LOAD_Pin | LED_CLK_Pin, GPIO_PIN_RESET);

  initPins(HEARTBEAT_GPIO_Port, HEARTBEAT_Pin, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);
  // The BME280 clock is push-pull: the sensor never stretches it.
  initPins(GPIOB, TIMING_Pin | BME_SCL_Pin | LED_DIN_Pin | LED_LOAD_Pin | LED_CLK_Pin, GPIO_MODE_OUTPUT_PP,
           GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  initPins(SPARE_GPIO_Port, SPARE_Pin, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);
  initPins(GPS_PPS_GPIO_Port, GPS_PPS_Pin, GPIO_MODE_IT_RISING, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);
  initPins(GPIOB, BME_SDA_Pin | LCD_SDA_Pin | LCD_SCL_Pin, GPIO_MODE_OUTPUT_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);

  HAL_NVIC_SetPriority(EXTI4_IRQn, 5, 0);
  HAL_NVIC_EnableIRQ(EXTI4_IRQn);
}

void MX_DMA_Init(void) {
  __HAL_RCC_DMA1_CLK_ENABLE();
  HAL_NVIC_SetPriority(DMA1_Channel6_IRQn, 5, 0);
  HAL_NVIC_EnableIRQ(DMA1_Channel6_IRQn);
}

// The RTC is started and set but never read: the time shown comes from
// the receiver.
void MX_RTC_Init(void) {
  if (rtcClockSource == RCC_RTCCLKSOURCE_NO_CLK) {
    return;
  }
  hrtc.Instance = RTC;
  hrtc.Init.AsynchPrediv = RTC_AUTO_1_SECOND;
  hrtc.Init.OutPut = RTC_OUTPUTSOURCE_NONE;
  HAL_RTC_Init(&hrtc);

  RTC_TimeTypeDef time = {};
  time.Hours = 0;
  time.Minutes = 0;
  time.Seconds = 0;
  HAL_RTC_SetTime(&hrtc, &time, RTC_FORMAT_BIN);

  RTC_DateTypeDef date = {};
  date.WeekDay = RTC_WEEKDAY_MONDAY;
  date.Month = RTC_MONTH_JANUARY;
  date.Date = 1;
  date.Year = 0;
  HAL_RTC_SetDate(&hrtc, &date, RTC_FORMAT_BIN);
}

// NMEA from the receiver at 9600 8N1; the UART task starts the reception.
void MX_USART2_UART_Init(void) {
  huart2.Instance = USART2;
  huart2.Init.BaudRate = 9600;
  huart2.Init.WordLength = UART_WORDLENGTH_8B;
  huart2.Init.StopBits = UART_STOPBITS_1;
  huart2.Init.Parity = UART_PARITY_NONE;
  huart2.Init.Mode = UART_MODE_TX_RX;
  huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart2.Init.OverSampling = UART_OVERSAMPLING_16;
  HAL_UART_Init(&huart2);
}

void StartDefaultTask(void const* argument) {
  (void)argument;
  uint32_t passes = 0;
  for (;;) {
    const uint32_t pulses = ulTaskNotifyTake(pdTRUE, 1);
    ++passes;
    if (pulses != 0) {
      // The PPS callback has already driven the LED low at the edge.
      HAL_GPIO_WritePin(HEARTBEAT_GPIO_Port, HEARTBEAT_Pin, GPIO_PIN_RESET);
      osDelay(100);
      HAL_GPIO_WritePin(HEARTBEAT_GPIO_Port, HEARTBEAT_Pin, GPIO_PIN_SET);
      passes = 0;
    } else if (passes > kPassesBeforeBlink) {
      // Not reset: every further pass without a pulse toggles again.
      HAL_GPIO_TogglePin(HEARTBEAT_GPIO_Port, HEARTBEAT_Pin);
      osDelay(1000);
    }
    osDelay(1);
  }
}

void Error_Handler(void) {}
