/*
 * Detects the processor's vector features, masks them with two disabling flags and freezes the
 * result for the life of the process. The first query of a switch runs the static initialiser in
 * switches(), which reads the flags under g_flags_mu and sets g_fixed. set_diagnostics_flags()
 * takes the same mutex, so a call either lands before that moment and counts, or returns false.
 */
#include "superfile/vector/simd_dispatch.h"

#include <cpuid.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel::superfile::vector::simd_dispatch {
namespace {

uint64_t xgetbv0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

CpuFeatures detect() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.popcnt = (c >> 23) & 1;
  const bool osxsave = (c >> 27) & 1;
  const bool fma = (c >> 12) & 1;
  // XGETBV raises an invalid-opcode fault unless the operating system has set OSXSAVE, so this
  // return has to come before it; popcnt is already filled in because it needs no wide registers.
  if (!osxsave) return f;
  const uint64_t xcr0 = xgetbv0();
  const bool ymm_state = (xcr0 & 0x6) == 0x6;
  // The ZMM test also wants the opmask and upper-register bits: an XCR0 of 0x7 passes the YMM test
  // above but fails this one, which can leave AVX2 on with AVX-512 off.
  const bool zmm_state = (xcr0 & 0xE6) == 0xE6;
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx2 = (b >> 5) & 1;
  const bool f512 = (b >> 16) & 1, dq = (b >> 17) & 1, bw = (b >> 30) & 1, vl = (b >> 31) & 1;
  const bool vbmi = (c >> 1) & 1, vnni = (c >> 11) & 1;
  f.avx2 = ymm_state && avx2 && fma;
  f.avx512 = zmm_state && f512 && dq && bw && vl;
  f.vnni = f.avx512 && vnni;
  f.vbmi = f.avx512 && vbmi;
#endif
  return f;
}

std::mutex g_flags_mu;
std::optional<std::pair<bool, bool>> g_flags;  // set before first use, else nothing disabled
std::atomic<bool> g_fixed{false};

const Switches& switches() {
  static const Switches s = [] {
    std::lock_guard<std::mutex> lock(g_flags_mu);
    g_fixed.store(true);
    if (!g_flags) g_flags = std::make_pair(false, false);
    return choose_switches(g_flags->first, g_flags->second, cpu_features());
  }();
  return s;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures f = detect();
  return f;
}

Switches choose_switches(bool disable_avx512, bool disable_avx2, const CpuFeatures& cpu) {
  Switches s;
  s.avx512 = !disable_avx512 && cpu.avx512;
  s.avx2 = !disable_avx2 && cpu.avx2;
  s.avx512vnni = s.avx512 && cpu.vnni;
  s.vbmi = s.avx512 && cpu.vbmi;
  s.popcnt = !(disable_avx512 && disable_avx2) && cpu.popcnt;
  return s;
}

bool set_diagnostics_flags(bool disable_avx512, bool disable_avx2) {
  std::lock_guard<std::mutex> lock(g_flags_mu);
  if (g_fixed.load()) return false;
  g_flags = std::make_pair(disable_avx512, disable_avx2);
  return true;
}

bool avx512_enabled() { return switches().avx512; }
bool avx2_enabled() { return switches().avx2; }
bool has_avx512vnni() { return switches().avx512vnni; }
bool has_vbmi() { return switches().vbmi; }
bool popcnt_enabled() { return switches().popcnt; }

const char* level_name() {
  if (avx512_enabled()) return "avx512";
  if (avx2_enabled()) return "avx2";
  return "portable";
}

}  // namespace korvel::superfile::vector::simd_dispatch
