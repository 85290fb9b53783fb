// The vector layer's names for the shared rerank codec vocabulary (vocab/rerank_codec.h).
#pragma once
#include "superfile/vector/metric.h"
#include "utils/vocab/rerank_codec.h"

namespace korvel::superfile::vector {

using vocab::codec_meta_layout;
using vocab::CodecMetaLayout;
using vocab::RerankCodec;
using vocab::rerank_codec_from_id;
using vocab::rerank_codec_from_name;
using vocab::rerank_codec_id;
using vocab::rerank_codec_name;
using vocab::rerank_row_bytes;
using vocab::residual_divisor;
using vocab::unknown_rerank_codec_message;

}  // namespace korvel::superfile::vector
