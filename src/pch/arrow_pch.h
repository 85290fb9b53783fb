// Precompiled header of the engine: the heavy third-party headers most sources use.
// Only the build includes it (through CMake); no source includes it by name.
#pragma once
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <spdlog/spdlog.h>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <optional>
#include <functional>
