/*
 * Builds the key/value text of a superfile's footer from the build options, appending the pairs in
 * a fixed order. The two column lists are JSON assembled by hand: names pass through the escaping
 * helper and the float parameters through the float formatter, so key order and number text are
 * settled here. Packing the ids is a separate step that takes a list of pairs and may add one more
 * at its end.
 */
#include "superfile/builder/footer_kvs.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "superfile/format/version.h"
#include "superfile/ids/packed_ids.h"

namespace korvel::superfile::builder {

std::string escape_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where plain char is signed, the bytes of non-ASCII UTF-8 are negative and would pass the
    // test for control characters below; as unsigned they are copied through.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(ch);
    }
  }
  return out;
}

std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  // Zero leaves early because its magnitude is below 1e-4 and it would otherwise come out in
  // exponent form as 0e0. signbit keeps the sign, which a comparison with zero cannot see.
  if (v == 0.0f) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]XX.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  // The text is split into bare digits and an exponent, and the point is placed again below: 1.2
  // arrives as 1.2e+00 and gives digits 12 with exponent 0.
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  // stoi accepts the leading plus sign and the zero padding, so +16 gives 16 and -05 gives -5.
  const int exp = std::stoi(std::string(s.substr(e + 1)));
  const float mag = std::fabs(v);
  // Exponent form drops the padding and the plus sign: 1e-05 becomes 1e-5. The lower bound itself
  // stays in plain form, as 0.0001.
  if (mag < 1e-4f || mag >= 1e16f) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}", exp);
    return out;
  }
  // The integer part has exp + 1 digits. For 100 the only digit is 1 and int_len is 3, so two
  // zeros and .0 are added; for 1.2 int_len is 1 and the digits split into 1 and 2.
  if (exp >= 0) {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  } else {
    // A negative exponent puts -exp - 1 zeros after the point: 0.75 has exponent -1 and needs
    // none, 0.05 has exponent -2 and needs one.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

namespace {

std::string fts_columns_json(const BuilderOptions& o) {
  std::string j = "[";
  bool first = true;
  for (const auto& c : o.fts_columns) {
    if (!first) j += ',';
    first = false;
    j += "{\"name\":\"" + escape_json(c.name) + "\"";
    if (auto id = o.field_id_of_column(c.name)) j += fmt::format(",\"field_id\":{}", *id);
    j += ",\"tokenizer\":\"standard\"";
    j += ",\"k1\":" + format_f32(c.k1);
    j += ",\"b\":" + format_f32(c.b);
    if (c.stopwords) j += ",\"stopwords\":\"english\"";
    if (c.stemmer) j += ",\"stemmer\":\"english\"";
    if (c.positions) j += ",\"positions\":true";
    if (!c.stored) j += ",\"stored\":false";
    // A column without an analysis revision is recorded as revision 1. The last three braces are
    // the end of the placeholder and one escaped closing brace.
    j += fmt::format(",\"analysis_revision\":{}}}", c.analysis_revision.value_or(1));
  }
  return j + "]";
}

std::string vec_columns_json(const BuilderOptions& o) {
  std::string j = "[";
  bool first = true;
  for (const auto& c : o.vector_columns) {
    if (!first) j += ',';
    first = false;
    j += "{\"column\":\"" + escape_json(c.column) + "\"";
    if (auto id = o.field_id_of_column(c.column)) j += fmt::format(",\"field_id\":{}", *id);
    j += fmt::format(",\"dim\":{},\"rot_seed\":{},\"metric\":\"{}\"}}", c.dim, c.rot_seed,
                     supertable::schema::metric_name(c.metric));
  }
  return j + "]";
}

}  // namespace

Result<KvPairs, error::BuildError> superfile_kvs(const BuilderOptions& options, uint64_t n_docs,
                                                 const std::optional<std::vector<uint32_t>>& cells) {
  KvPairs kv;
  kv.emplace_back("krv.format", std::string(kFormatName));
  kv.emplace_back("krv.format_version", std::string(format::FORMAT_VERSION));
  kv.emplace_back("krv.id_column", options.id_column);
  kv.emplace_back("krv.n_docs", std::to_string(n_docs));
  kv.emplace_back("krv.builder", std::string(kBuilderName));
  kv.emplace_back("krv.schema_id", std::to_string(options.schema_id));
  if (!options.fts_columns.empty()) kv.emplace_back("krv.fts.columns", fts_columns_json(options));
  if (!options.vector_columns.empty()) {
    kv.emplace_back("krv.vec.columns", vec_columns_json(options));
    if (options.vector_layout == VectorLayout::CellPosting) kv.emplace_back("krv.vec.layout", "cell_posting");
    if (options.vector_layout == VectorLayout::MultiCellIvf) kv.emplace_back("krv.vec.layout", "multi_cell_ivf");
    // A list that is given but empty is still written, as [], and so stays distinct from no list.
    if (cells) {
      // Integer ids always serialise; the failure text of the format stays unused.
      kv.emplace_back("krv.vec.cells", fmt::format("[{}]", fmt::join(*cells, ",")));
    }
  }
  return kv;
}

std::pair<std::vector<uint8_t>, KvPairs> pack_id_sidecar(std::span<const uint8_t> ids, KvPairs pairs) {
  std::vector<uint8_t> packed = ids::encode_packed(ids);
  if (!packed.empty()) pairs.emplace_back("krv.ids.layout", "packed");
  return {std::move(packed), std::move(pairs)};
}

}  // namespace korvel::superfile::builder
