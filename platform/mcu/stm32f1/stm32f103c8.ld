/* STM32F103C8: 64 KB flash at 0x08000000, 20 KB RAM at 0x20000000.
 * The kernel heap is a static array in .bss; the main stack (start-up code,
 * main() before the scheduler, then every interrupt) sits at the top of RAM.
 * RAM_SIZE and MAIN_STACK_SIZE may be set with --defsym. */
ENTRY(Reset_Handler)

RAM_SIZE = DEFINED(RAM_SIZE) ? RAM_SIZE : 20K;
MAIN_STACK_SIZE = DEFINED(MAIN_STACK_SIZE) ? MAIN_STACK_SIZE : 1K;

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = RAM_SIZE
}

SECTIONS
{
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    *(.text .text.*)
    *(.glue_7) *(.glue_7t)
    KEEP(*(.init)) KEEP(*(.fini))
    . = ALIGN(4);
  } > FLASH

  .rodata :
  {
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  .preinit_array :
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } > FLASH
  .init_array :
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
    . = ALIGN(4);
  } > FLASH

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH
  _sidata = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM AT > RAM  /* not loaded: keep loaders from zeroing it in flash */

  .main_stack ORIGIN(RAM) + RAM_SIZE - MAIN_STACK_SIZE (NOLOAD) :
  {
    _smain_stack = .;
    . = . + MAIN_STACK_SIZE;
    _estack = .;
  } > RAM

  /* Destructors never run: the program does not end. */
  /DISCARD/ : { *(.fini_array*) }

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(_ebss <= _smain_stack, "static data and the main stack do not fit in RAM")
ASSERT(_sidata + (_edata - _sdata) <= ORIGIN(FLASH) + LENGTH(FLASH), "the image does not fit in flash")
