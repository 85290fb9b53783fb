// The engine's 128-bit integers.
//
// StableId is a row's stable id: the signed value the id column stores as
// decimal(38, 0), minted by the table's id generator at append and never reused. The
// other ids that generator mints (write-ahead documents, table handles) share its form,
// and stored id bytes are its two's-complement bit pattern.
// Int128 and UInt128 are plain numbers: wide arithmetic that must not overflow, decimal
// and byte conversions, bit patterns.
#pragma once

namespace korvel {

using Int128 = __int128;
using UInt128 = unsigned __int128;
using StableId = Int128;

}  // namespace korvel
