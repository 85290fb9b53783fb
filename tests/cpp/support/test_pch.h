// Precompiled header of the test executables: GoogleTest and the heavy third-party
// headers the tests and the engine headers they include pull in. Compiled once and
// reused by every test executable; only the build includes it (through CMake).
#pragma once
#include <gtest/gtest.h>
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <roaring/roaring.hh>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
