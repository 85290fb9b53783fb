// One spin-wait step: tells the core the thread is polling, so a sibling or the waited-for
// thread gets the pipeline (no-op off x86).
#pragma once

namespace korvel::utils {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace korvel::utils
