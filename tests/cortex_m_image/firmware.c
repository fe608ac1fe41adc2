/* A minimal firmware for a Cortex-M0 at the flash base, as a board's own
 * firmware is built: a vector table, and a reset handler that sets up its
 * data and runs. */
#include <stdint.h>

/* From the linker script. */
extern uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;

static volatile uint32_t ticks = 1; /* .data, copied from flash */
static volatile uint32_t seen;      /* .bss, cleared */

void Reset_Handler(void);
void Default_Handler(void);

__attribute__((section(".isr_vector"), used)) void (*const vectors[])(void) = {
    (void (*)(void))&_estack, /* initial stack pointer */
    Reset_Handler,
    Default_Handler, /* NMI */
    Default_Handler, /* HardFault */
};

void Reset_Handler(void) {
  const uint32_t *from = &_sidata;
  for (uint32_t *to = &_sdata; to < &_edata;) *to++ = *from++;
  for (uint32_t *to = &_sbss; to < &_ebss;) *to++ = 0;
  for (;;) seen = ticks++;
}

void Default_Handler(void) {
  for (;;) {
  }
}
