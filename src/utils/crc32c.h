// CRC-32C (Castagnoli, CRC-32/ISCSI): closes the full-text and vector regions of a
// superfile. crc32c_append lets writers feed bytes in pieces of any size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvel::utils::checksum {

// CRC-32C of `data`; 0 for an empty slice.
uint32_t crc32c(std::span<const uint8_t> data);

// CRC-32C of (the bytes whose CRC-32C is `crc`) followed by `data`.
uint32_t crc32c_append(uint32_t crc, std::span<const uint8_t> data);

}  // namespace korvel::utils::checksum
