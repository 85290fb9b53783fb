// Seed inputs of the fuzz targets: valid objects written by the engine's own encoders,
// so a corpus starts from bytes the decoders accept and mutations reach past their
// headers. Built fresh on every run, so the seeds follow the formats as they change.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvel::fuzz {

using Input = std::vector<uint8_t>;

// The seeds of the target named after its source file ("manifest_part_fuzz", ...);
// empty for a name without seeds. Seeds use temporary scratch files only.
std::vector<Input> seed_inputs(std::string_view target);

}  // namespace korvel::fuzz
