// A pause inside a spin loop: tells the processor that this thread waits in a loop, so that it
// spends less on it and lets the other thread of its core run.
#pragma once

inline void PauseInSpin()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}
