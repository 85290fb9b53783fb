/*
 * Runs the root, slice and term-statistics decoders on arbitrary bytes, then calls the readers on
 * whatever decodes. Results and errors are dropped, since only the calls themselves matter.
 */
#include "supertable/manifest/term_index/fuzz_entry.h"

#include <string>

#include "supertable/manifest/term_index/format.h"
#include "supertable/manifest/term_stats.h"

namespace korvel::supertable::manifest::term_index::fuzz {

void root_reader(const uint8_t* data, size_t size) {
  auto r = format::Root::decode({data, size});
  if (r) (void)r->encode();
}

void slice_reader(const uint8_t* data, size_t size) {
  auto s = format::Slice::open({data, size});
  if (!s) return;
  (void)s->dict.for_each_from("", "", [&](std::string_view, const utils::terms::DictEntry& e) {
    (void)s->run_at(e);
    // The walk goes on even when run_at fails, so the runs after a malformed one are read too.
    return utils::terms::TermBlocks::Visit::Continue;
  });
  (void)s->dict.lookup(format::term_key(1, "a"));
}

void term_stats_reader(const uint8_t* data, size_t size) {
  auto s = term_stats::TermStatsSidecar::decode(Bytes::copy_of(std::span<const uint8_t>(data, size)));
  if (!s) return;
  // The terms include an empty one and bytes that are not valid UTF-8.
  for (uint32_t field : {0u, 1u, 7u})
    for (const char* t : {"", "a", "cat", "the", "\xff\x80"}) (void)s->df(field, t);
}

}  // namespace korvel::supertable::manifest::term_index::fuzz
