// Process-wide instruction-set switches of the vector kernels. Each switch is computed
// once, on first use, from the two diagnostics flags (set_diagnostics_flags) and the
// processor, and never
// changes afterwards: a kernel's dispatch costs one load and one test. Kernel families
// take, at each call, their most capable path whose switch is on, in the order VNNI or
// VBMI, AVX-512, AVX2, portable. Bit counts use the POPCNT instruction where the
// processor has it, unless both flags force the kernels to their portable forms.
#pragma once
#include <cstdint>

namespace korvel::superfile::vector::simd_dispatch {

// What the processor (and the operating system's saved register state) supports.
struct CpuFeatures {
  bool avx512 = false;  // AVX-512 F, BW, DQ and VL with ZMM state enabled
  bool avx2 = false;    // AVX2 and FMA with YMM state enabled
  bool vnni = false;    // AVX-512 VNNI
  bool vbmi = false;    // AVX-512 VBMI
  bool popcnt = false;  // POPCNT
};

// The four switches.
struct Switches {
  bool avx512 = false;
  bool avx2 = false;
  bool avx512vnni = false;
  bool vbmi = false;
  bool popcnt = false;
};

// The processor's features, detected once per process.
const CpuFeatures& cpu_features();

// The switches for the given diagnostics flags and processor features. avx2 does not
// depend on avx512; VNNI and VBMI need the AVX-512 switch; popcnt is off only when both
// flags are set (the portable level).
Switches choose_switches(bool disable_avx512, bool disable_avx2, const CpuFeatures& cpu);

// The process-wide switches (evaluated on first use of any of them).
bool avx512_enabled();
bool avx2_enabled();
bool has_avx512vnni();
bool has_vbmi();
bool popcnt_enabled();

// Fixes the two diagnostics flags for this process before the first kernel runs; the
// caller takes them from its configuration snapshot (`diagnostics.disable_avx512` /
// `diagnostics.disable_avx2`). Without a call nothing is disabled. Returns false (and
// changes nothing) when the switches were already evaluated.
bool set_diagnostics_flags(bool disable_avx512, bool disable_avx2);

// A short name of the level the float kernels run at: "avx512", "avx2" or "portable".
const char* level_name();

}  // namespace korvel::superfile::vector::simd_dispatch
