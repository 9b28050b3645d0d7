// The STM32F1 HAL and Cortex-M3 core subset the firmware uses.
//
// Written for this project from what the firmware expects of the chip's
// peripheral library. Registers that the firmware touches directly (USART2
// control registers, the DMA remaining-count register, the TIM4 status and
// interrupt-enable registers) are plain register blocks: on the chip they sit
// at their bus addresses, on the virtual board they are memory that the
// simulated microcontroller reads and updates. Everything else is a call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gives the firmware two routes to the chip: volatile register blocks read and written in place,
// and calls that take a handle or a block. A handle joins a register block (Instance) with its
// settings (Init), so both are filled in before the matching init call, and the peripheral's clock
// gate has to be open before its registers respond. The flag, interrupt and counter macros go
// straight through Instance and need it set as well. A UART handle points to its DMA handles, and
// each of those points back through Parent. Functions marked as call-backs are defined by the
// board or firmware code.
#define __IO volatile

// Success is zero, so a status used directly as a condition is true on failure; compare with
// HAL_OK instead.
typedef enum { HAL_OK = 0x00, HAL_ERROR = 0x01, HAL_BUSY = 0x02, HAL_TIMEOUT = 0x03 } HAL_StatusTypeDef;
typedef enum { HAL_UNLOCKED = 0x00, HAL_LOCKED = 0x01 } HAL_LockTypeDef;
typedef enum { RESET = 0, SET = !RESET } FlagStatus, ITStatus;
typedef enum { DISABLE = 0, ENABLE = !DISABLE } FunctionalState;

// ---------------------------------------------------------------- interrupts
typedef enum {
  // Negative values are core exceptions and values from 0 up are the chip's interrupt lines. The
  // vector table entry is the value plus 16: SysTick (-1) is entry 15 and EXTI4 (10) is entry 26.
  // The numbers are wired into the hardware and cannot be rearranged.
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMPER_IRQn = 2,
  RTC_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Channel1_IRQn = 11,
  DMA1_Channel2_IRQn = 12,
  DMA1_Channel3_IRQn = 13,
  DMA1_Channel4_IRQn = 14,
  DMA1_Channel5_IRQn = 15,
  DMA1_Channel6_IRQn = 16,
  DMA1_Channel7_IRQn = 17,
  ADC1_2_IRQn = 18,
  USB_HP_CAN1_TX_IRQn = 19,
  USB_LP_CAN1_RX0_IRQn = 20,
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_IRQn = 24,
  TIM1_UP_IRQn = 25,
  TIM1_TRG_COM_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTC_Alarm_IRQn = 41,
  USBWakeUp_IRQn = 42
} IRQn_Type;

// Pre-emption priorities then run from 0 (most urgent) to 15. An interrupt that calls a FromISR
// kernel function must use 5 to 15, because configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY is 5 and
// the kernel does not mask anything more urgent.
#define NVIC_PRIORITYGROUP_4 0x00000003u  // 4 bits pre-emption, 0 bits sub-priority

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);

// ------------------------------------------------------------ register blocks
typedef struct {
  // Order and width are the bus layout: a register's offset is its position times four, so BSRR,
  // the fifth, lies at 0x10. Inserting or moving a member would redirect every access behind it.
  // The same holds for the blocks below.
  __IO uint32_t CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
} GPIO_TypeDef;

typedef struct {
  __IO uint32_t SR, DR, BRR, CR1, CR2, CR3, GTPR;
} USART_TypeDef;

typedef struct {
  __IO uint32_t CCR, CNDTR, CPAR, CMAR;
} DMA_Channel_TypeDef;

typedef struct {
  // The general-purpose timers have no RCR or BDTR, but the slots must stay: RCR at 0x30 is what
  // puts CCR1 at 0x34.
  __IO uint32_t CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR, CCR1, CCR2, CCR3, CCR4,
      BDTR, DCR, DMAR;
} TIM_TypeDef;

typedef struct {
  // Each 32-bit quantity is split into a high and a low register holding 16 bits each. A count of
  // 86400 (0x15180) reads as CNTH 1 and CNTL 0x5180.
  __IO uint32_t CRH, CRL, PRLH, PRLL, DIVH, DIVL, CNTH, CNTL, ALRH, ALRL;
} RTC_TypeDef;

#define USART_CR1_PEIE (1u << 8)
#define USART_CR1_RXNEIE (1u << 5)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_UE (1u << 13)
#define USART_CR3_EIE (1u << 0)
#define USART_CR3_DMAR (1u << 6)

// The pending flag in SR and its enable in DIER share bit 0, so swapping the FLAG and IT names
// compiles and gives the same mask; the macro used decides which register is examined.
#define TIM_SR_UIF (1u << 0)
#define TIM_DIER_UIE (1u << 0)
#define TIM_FLAG_UPDATE TIM_SR_UIF
#define TIM_IT_UPDATE TIM_DIER_UIE

#include "stm32f1xx_instances.h"  // GPIOA.., USART2, DMA1_Channel6, TIM4, RTC

// ------------------------------------------------------------------ HAL core
HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);  // board call-back
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);  // board call-back
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
extern __IO uint32_t uwTick;

// ----------------------------------------------------------------------- RCC
#define RCC_OSCILLATORTYPE_NONE 0x00000000u
// One bit per oscillator, so a single call can configure several: HSE with LSI is 0x9. A field of
// RCC_OscInitTypeDef counts only when its oscillator's bit is set; the PLL has its own PLLState
// instead.
#define RCC_OSCILLATORTYPE_HSE 0x00000001u
#define RCC_OSCILLATORTYPE_HSI 0x00000002u
#define RCC_OSCILLATORTYPE_LSE 0x00000004u
#define RCC_OSCILLATORTYPE_LSI 0x00000008u
#define RCC_HSE_OFF 0x00000000u
#define RCC_HSE_ON 0x00010000u
#define RCC_HSE_PREDIV_DIV1 0x00000000u
#define RCC_HSE_PREDIV_DIV2 0x00020000u
#define RCC_LSE_OFF 0x00000000u
#define RCC_LSE_ON 0x00000001u
#define RCC_LSI_OFF 0x00000000u
#define RCC_LSI_ON 0x00000001u
#define RCC_HSI_OFF 0x00000000u
#define RCC_HSI_ON 0x00000001u
// NONE leaves the PLL as it is, whereas OFF stops it. A zeroed structure therefore does not touch
// the PLL.
#define RCC_PLL_NONE 0x00000000u
#define RCC_PLL_OFF 0x00000001u
#define RCC_PLL_ON 0x00000002u
#define RCC_PLLSOURCE_HSI_DIV2 0x00000000u
#define RCC_PLLSOURCE_HSE 0x00010000u
#define RCC_PLL_MUL2 0x00000000u
// The field holds the multiplier minus 2, so x16 is 14 shifted to bit 18, 0x00380000. An 8 MHz
// input times 9 gives 72 MHz, the highest core clock of this family.
#define RCC_PLL_MUL9 0x001C0000u  // PLLMUL field value 7 at bit 18: x9
#define RCC_PLL_MUL16 0x00380000u

typedef struct {
  uint32_t PLLState;
  uint32_t PLLSource;
  uint32_t PLLMUL;
} RCC_PLLInitTypeDef;

typedef struct {
  uint32_t OscillatorType;
  uint32_t HSEState;
  uint32_t HSEPredivValue;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

#define RCC_CLOCKTYPE_SYSCLK 0x00000001u
#define RCC_CLOCKTYPE_HCLK 0x00000002u
#define RCC_CLOCKTYPE_PCLK1 0x00000004u
#define RCC_CLOCKTYPE_PCLK2 0x00000008u
#define RCC_SYSCLKSOURCE_HSI 0x00000000u
#define RCC_SYSCLKSOURCE_HSE 0x00000001u
#define RCC_SYSCLKSOURCE_PLLCLK 0x00000002u
#define RCC_SYSCLK_DIV1 0x00000000u
#define RCC_HCLK_DIV1 0x00000000u
// APB1 may run at 36 MHz at most, so a 72 MHz HCLK needs at least DIV2 there. Timers on that bus,
// TIM4 among them, are clocked at twice PCLK1 whenever the divider is not 1.
#define RCC_HCLK_DIV2 0x00000400u
#define RCC_HCLK_DIV4 0x00000500u
// Flash wait states have to suit the core clock: none up to 24 MHz, one up to 48 MHz, two above
// that. Too few make instruction fetches unreliable.
#define FLASH_LATENCY_0 0x00000000u
#define FLASH_LATENCY_1 0x00000001u
#define FLASH_LATENCY_2 0x00000002u

typedef struct {
  uint32_t ClockType;
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
  uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

#define RCC_PERIPHCLK_RTC 0x00000001u
// The selection lies in the backup domain, which is write-protected after reset;
// HAL_PWR_EnableBkUpAccess has to come first.
#define RCC_RTCCLKSOURCE_NO_CLK 0x00000000u
#define RCC_RTCCLKSOURCE_LSE 0x00000100u
#define RCC_RTCCLKSOURCE_LSI 0x00000200u

typedef struct {
  uint32_t PeriphClockSelection;
  uint32_t RTCClockSelection;
  uint32_t AdcClockSelection;
} RCC_PeriphCLKInitTypeDef;

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);
void HAL_RCC_GetClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t* pFLatency);

// Peripheral clock gates: one call per enable so the microcontroller layer
// can note which blocks are clocked.
typedef enum {
  RCC_GATE_AFIO, RCC_GATE_PWR, RCC_GATE_BKP, RCC_GATE_GPIOA, RCC_GATE_GPIOB, RCC_GATE_GPIOC, RCC_GATE_GPIOD,
  RCC_GATE_DMA1, RCC_GATE_USART2, RCC_GATE_TIM4, RCC_GATE_RTC
} RCC_GateTypeDef;
void HAL_RCC_GateEnable(RCC_GateTypeDef gate);
void HAL_RCC_GateDisable(RCC_GateTypeDef gate);
#define __HAL_RCC_AFIO_CLK_ENABLE() HAL_RCC_GateEnable(RCC_GATE_AFIO)
#define __HAL_RCC_PWR_CLK_ENABLE() HAL_RCC_GateEnable(RCC_GATE_PWR)
#define __HAL_RCC_BKP_CLK_ENABLE() HAL_RCC_GateEnable(RCC_GATE_BKP)
#define __HAL_RCC_GPIOA_CLK_ENABLE() HAL_RCC_GateEnable(RCC_GATE_GPIOA)
#define __HAL_RCC_GPIOB_CLK_ENABLE() HAL_RCC_GateEnable(RCC_GATE_GPIOB)
#define __HAL_RCC_GPIOC_CLK_ENABLE() HAL_RCC_GateEnable(RCC_GATE_GPIOC)
#define __HAL_RCC_GPIOD_CLK_ENABLE() HAL_RCC_GateEnable(RCC_GATE_GPIOD)
#define __HAL_RCC_DMA1_CLK_ENABLE() HAL_RCC_GateEnable(RCC_GATE_DMA1)
#define __HAL_RCC_USART2_CLK_ENABLE() HAL_RCC_GateEnable(RCC_GATE_USART2)
#define __HAL_RCC_USART2_CLK_DISABLE() HAL_RCC_GateDisable(RCC_GATE_USART2)
#define __HAL_RCC_TIM4_CLK_ENABLE() HAL_RCC_GateEnable(RCC_GATE_TIM4)
#define __HAL_RCC_RTC_ENABLE() HAL_RCC_GateEnable(RCC_GATE_RTC)

// AFIO debug-port remap: JTAG off, serial-wire debug on (SWJ_CFG = 2).
void HAL_AFIO_RemapSwjNoJtag(void);
// After reset PB4 belongs to JTAG as its reset pin, so the PPS input on that pin depends on this
// remap. The AFIO clock must be on before it is made.
#define __HAL_AFIO_REMAP_SWJ_NOJTAG() HAL_AFIO_RemapSwjNoJtag()

// ----------------------------------------------------------------------- PWR
void HAL_PWR_EnableBkUpAccess(void);

// ---------------------------------------------------------------------- GPIO
#define GPIO_PIN_0 ((uint16_t)0x0001)
#define GPIO_PIN_1 ((uint16_t)0x0002)
#define GPIO_PIN_2 ((uint16_t)0x0004)
#define GPIO_PIN_3 ((uint16_t)0x0008)
#define GPIO_PIN_4 ((uint16_t)0x0010)
#define GPIO_PIN_5 ((uint16_t)0x0020)
#define GPIO_PIN_6 ((uint16_t)0x0040)
#define GPIO_PIN_7 ((uint16_t)0x0080)
#define GPIO_PIN_8 ((uint16_t)0x0100)
#define GPIO_PIN_9 ((uint16_t)0x0200)
#define GPIO_PIN_10 ((uint16_t)0x0400)
#define GPIO_PIN_11 ((uint16_t)0x0800)
#define GPIO_PIN_12 ((uint16_t)0x1000)
#define GPIO_PIN_13 ((uint16_t)0x2000)
#define GPIO_PIN_14 ((uint16_t)0x4000)
#define GPIO_PIN_15 ((uint16_t)0x8000)
#define GPIO_PIN_All ((uint16_t)0xFFFF)

#define GPIO_MODE_INPUT 0x00000000u
#define GPIO_MODE_OUTPUT_PP 0x00000001u
// Open drain is the push-pull value plus 0x10, here and for the alternate functions. An open-drain
// pin only pulls low, as a shared I2C line requires.
#define GPIO_MODE_OUTPUT_OD 0x00000011u
#define GPIO_MODE_AF_PP 0x00000002u
#define GPIO_MODE_AF_OD 0x00000012u
#define GPIO_MODE_AF_INPUT GPIO_MODE_INPUT
#define GPIO_MODE_ANALOG 0x00000003u
#define GPIO_MODE_IT_RISING 0x10110000u
#define GPIO_MODE_IT_FALLING 0x10210000u
// The OR of the two single-edge values: 0x10110000 and 0x10210000 give 0x10310000.
#define GPIO_MODE_IT_RISING_FALLING 0x10310000u

#define GPIO_NOPULL 0x00000000u
#define GPIO_PULLUP 0x00000001u
#define GPIO_PULLDOWN 0x00000002u

// The values are the port's own mode bits and do not rise with speed: low is 2 and medium is 1, so
// never compare them by size.
#define GPIO_SPEED_FREQ_LOW 0x00000002u
#define GPIO_SPEED_FREQ_MEDIUM 0x00000001u
#define GPIO_SPEED_FREQ_HIGH 0x00000003u

typedef enum { GPIO_PIN_RESET = 0u, GPIO_PIN_SET } GPIO_PinState;

typedef struct {
  uint32_t Pin;
  uint32_t Mode;
  uint32_t Pull;
  uint32_t Speed;
} GPIO_InitTypeDef;

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin);  // firmware call-back

// ----------------------------------------------------------------------- DMA
#define DMA_PERIPH_TO_MEMORY 0x00000000u
// Direction, mode, increments and priority each occupy their own bits of CCR and can be ORed
// together. A receive ring uses memory increment with circular mode, 0x80 and 0x20, and leaves the
// peripheral address fixed on the data register.
#define DMA_MEMORY_TO_PERIPH 0x00000010u
#define DMA_PINC_ENABLE 0x00000040u
#define DMA_PINC_DISABLE 0x00000000u
#define DMA_MINC_ENABLE 0x00000080u
#define DMA_MINC_DISABLE 0x00000000u
#define DMA_PDATAALIGN_BYTE 0x00000000u
#define DMA_MDATAALIGN_BYTE 0x00000000u
#define DMA_NORMAL 0x00000000u
#define DMA_CIRCULAR 0x00000020u
#define DMA_PRIORITY_LOW 0x00000000u
#define DMA_PRIORITY_MEDIUM 0x00001000u
#define DMA_PRIORITY_HIGH 0x00002000u

typedef struct {
  uint32_t Direction;
  uint32_t PeriphInc;
  uint32_t MemInc;
  uint32_t PeriphDataAlignment;
  uint32_t MemDataAlignment;
  uint32_t Mode;
  uint32_t Priority;
} DMA_InitTypeDef;

typedef enum {
  HAL_DMA_STATE_RESET = 0x00u,
  HAL_DMA_STATE_READY = 0x01u,
  HAL_DMA_STATE_BUSY = 0x02u,
  HAL_DMA_STATE_TIMEOUT = 0x03u
} HAL_DMA_StateTypeDef;

typedef struct __DMA_HandleTypeDef {
  DMA_Channel_TypeDef* Instance;
  DMA_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  HAL_DMA_StateTypeDef State;
  // Untyped because different peripherals can own a channel; a transfer call-back gets only the
  // DMA handle and must cast this back to the owner's type.
  void* Parent;
  void (*XferCpltCallback)(struct __DMA_HandleTypeDef* hdma);
  void (*XferHalfCpltCallback)(struct __DMA_HandleTypeDef* hdma);
  void (*XferErrorCallback)(struct __DMA_HandleTypeDef* hdma);
  __IO uint32_t ErrorCode;
} DMA_HandleTypeDef;

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma);
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma);
// The transfers still to come, not those done: the hardware counts down and, in circular mode,
// reloads at zero. The write position is the buffer size minus this value, so 200 remaining of 256
// means index 56 is filled next.
#define __HAL_DMA_GET_COUNTER(h) ((h)->Instance->CNDTR)
// Takes parent as a pointer but dma as the object itself, since it uses the address of the latter.
// Both directions must be linked before a DMA reception starts, or the UART handle has no channel
// to use.
#define __HAL_LINKDMA(parent, field, dma) \
  do {                                    \
    (parent)->field = &(dma);             \
    (dma).Parent = (parent);              \
  } while (0)

// ---------------------------------------------------------------------- UART
#define UART_WORDLENGTH_8B 0x00000000u
#define UART_STOPBITS_1 0x00000000u
#define UART_PARITY_NONE 0x00000000u
#define UART_MODE_RX 0x00000004u
#define UART_MODE_TX 0x00000008u
// RX and TX together, 0x4 with 0x8; these are the RE and TE bits of CR1.
#define UART_MODE_TX_RX 0x0000000Cu
#define UART_HWCONTROL_NONE 0x00000000u
#define UART_OVERSAMPLING_16 0x00000000u

typedef struct {
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
} UART_InitTypeDef;

typedef enum {
  HAL_UART_STATE_RESET = 0x00u,
  HAL_UART_STATE_READY = 0x20u,
  HAL_UART_STATE_BUSY = 0x24u,
  HAL_UART_STATE_BUSY_RX = 0x22u
} HAL_UART_StateTypeDef;

typedef struct __UART_HandleTypeDef {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  uint8_t* pRxBuffPtr;
  uint16_t RxXferSize;
  DMA_HandleTypeDef* hdmatx;
  DMA_HandleTypeDef* hdmarx;
  HAL_LockTypeDef Lock;
  // Kept apart from RxState so that an endless circular reception does not make the transmitter
  // look busy.
  __IO HAL_UART_StateTypeDef gState;
  __IO HAL_UART_StateTypeDef RxState;
  __IO uint32_t ErrorCode;
} UART_HandleTypeDef;

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);  // board call-back
// The DMA writes straight into pData, so the buffer must outlive the reception and cannot be a
// local of a function that returns.
HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size);
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);

// ----------------------------------------------------------------------- TIM
#define TIM_COUNTERMODE_UP 0x00000000u
#define TIM_CLOCKDIVISION_DIV1 0x00000000u
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x00000000u

typedef struct {
  // Prescaler and Period are both one less than the divisor they produce. From 72 MHz, 71 and 999
  // give 72 MHz / 72 / 1000, an update every millisecond.
  uint32_t Prescaler;
  uint32_t CounterMode;
  uint32_t Period;
  uint32_t ClockDivision;
  uint32_t RepetitionCounter;
  uint32_t AutoReloadPreload;
} TIM_Base_InitTypeDef;

typedef struct {
  TIM_TypeDef* Instance;
  TIM_Base_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  __IO uint32_t State;
} TIM_HandleTypeDef;

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim);
#define __HAL_TIM_GET_FLAG(h, flag) ((((h)->Instance->SR) & (flag)) == (flag))
#define __HAL_TIM_GET_IT_SOURCE(h, it) ((((h)->Instance->DIER) & (it)) == (it) ? SET : RESET)
// A plain write, not a read-modify-write: SR bits are cleared by 0 and unaffected by 1. Writing
// 0xFFFFFFFE clears only the update flag, while an &= could wipe out a flag raised between its
// read and its write.
#define __HAL_TIM_CLEAR_IT(h, it) ((h)->Instance->SR = ~(it))

// ----------------------------------------------------------------------- RTC
#define RTC_AUTO_1_SECOND 0xFFFFFFFFu
#define RTC_OUTPUTSOURCE_NONE 0x00000000u
#define RTC_FORMAT_BIN 0x00000000u
// The format decides how the same byte is read: hour 23 is 0x17 in binary and 0x23 in BCD.
#define RTC_FORMAT_BCD 0x00000001u
#define RTC_WEEKDAY_MONDAY ((uint8_t)0x01)
#define RTC_MONTH_JANUARY ((uint8_t)0x01)

typedef struct {
  // RTC_AUTO_1_SECOND has the divider derived from the RTC clock. An explicit value is one less
  // than the divisor, 32767 for a 32768 Hz crystal.
  uint32_t AsynchPrediv;
  uint32_t OutPut;
} RTC_InitTypeDef;

typedef struct {
  uint8_t Hours;
  uint8_t Minutes;
  uint8_t Seconds;
} RTC_TimeTypeDef;

typedef struct {
  uint8_t WeekDay;
  uint8_t Month;
  uint8_t Date;
  uint8_t Year;
} RTC_DateTypeDef;

typedef struct {
  RTC_TypeDef* Instance;
  RTC_InitTypeDef Init;
  // The hardware of this family counts seconds and has no calendar registers, so the date travels
  // in the handle.
  RTC_DateTypeDef DateToUpdate;
  HAL_LockTypeDef Lock;
  __IO uint32_t State;
} RTC_HandleTypeDef;

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* hrtc);
void HAL_RTC_MspInit(RTC_HandleTypeDef* hrtc);  // board call-back
HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef* hrtc, RTC_TimeTypeDef* sTime, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef* hrtc, RTC_DateTypeDef* sDate, uint32_t Format);

// ------------------------------------------------------------- Cortex-M core
// ITM stimulus port 0: a byte goes out only while the ITM and port 0 are
// enabled (a debugger collects it); otherwise it is dropped at once.
uint32_t ITM_SendChar(uint32_t ch);
void __NOP(void);

// The core clock in Hz as the clock tree is configured (8 MHz, the internal
// oscillator, out of reset); HAL_RCC_ClockConfig keeps it up to date.
extern uint32_t SystemCoreClock;

// DWT cycle counter. DWT_EnableCycleCounter sets CoreDebug DEMCR.TRCENA and
// DWT_CTRL.CYCCNTENA; DWT_CYCCNT then counts core clock cycles, wrapping at
// 2^32. It does not count until enabled.
void DWT_EnableCycleCounter(void);
uint32_t DWT_GetCycleCount(void);
// Waits until DWT_CYCCNT has advanced by at least `cycles` core cycles from
// the call. With the counter stopped the wait never ends.
void DWT_DelayCycles(uint32_t cycles);

// The processor stops for good (fault handlers, unhandled interrupts).
// On the chip an endless loop; on the virtual board the run ends with a
// message naming the handler.
void platformHalt(const char* where) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
