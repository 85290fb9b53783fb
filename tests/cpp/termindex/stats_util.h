// Array and batch builders for the statistics tests.
#pragma once
#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace stats_test {

// Turns JSON text or C++ vectors into Arrow arrays and reads element 0 back as a plain value.
// Malformed input aborts the test through ValueOrDie.
inline std::shared_ptr<arrow::Array> arr(const std::shared_ptr<arrow::DataType>& t, const std::string& json) {
  return arrow::json::ArrayFromJSONString(t, json).ValueOrDie();
}

// Taking doubles directly lets NaN and -0.0 in without a detour through text.
inline std::shared_ptr<arrow::Array> f64s(const std::vector<double>& v) {
  arrow::DoubleBuilder b;
  for (double x : v) (void)b.Append(x);
  return b.Finish().ValueOrDie();
}
inline std::shared_ptr<arrow::Array> f32s(const std::vector<float>& v) {
  arrow::FloatBuilder b;
  for (float x : v) (void)b.Append(x);
  return b.Finish().ValueOrDie();
}

// Comparing bit patterns separates -0.0 from 0.0 and lets a NaN equal itself.
inline uint64_t bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

// The cast is unchecked: the array must really be of doubles and hold an element, and a null there
// goes unnoticed.
inline double f64_at(const std::shared_ptr<arrow::Array>& a) {
  return static_cast<const arrow::DoubleArray&>(*a).Value(0);
}
inline int64_t i64_at(const std::shared_ptr<arrow::Array>& a) {
  return static_cast<const arrow::Int64Array&>(*a).Value(0);
}
inline uint64_t u64_at(const std::shared_ptr<arrow::Array>& a) {
  return static_cast<const arrow::UInt64Array&>(*a).Value(0);
}
inline std::string str_at(const std::shared_ptr<arrow::Array>& a) {
  return std::string(static_cast<const arrow::StringArray&>(*a).GetView(0));
}

// The id is stored as decimal text in the field's metadata, and the field is nullable.
inline std::shared_ptr<arrow::Field> fid(std::string name, std::shared_ptr<arrow::DataType> t, int id) {
  return arrow::field(std::move(name), std::move(t), true,
                      arrow::key_value_metadata({"PARQUET:field_id"}, {std::to_string(id)}));
}

}  // namespace stats_test
