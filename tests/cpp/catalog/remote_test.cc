// The hosted-service client against a scripted server on loopback: what goes on the
// wire for each operation, how replies and failures come back, and what is refused
// before any request is made.
#include <arrow/api.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <thread>
#include <limits>

#include "catalog/connection.h"
#include "catalog/remote/remote_catalog.h"
#include "catalog/remote/remote_table.h"
#include "catalog/remote/wire.h"
#include "support/fake_http_server.h"
#include "utils/base64.h"

namespace korvel::catalog {
namespace {

using ::testing::HasSubstr;
using index_spec::FtsField;
using index_spec::IndexSpec;
using table::MatchMode;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;

// Used by connect_to unless the options bring a key of their own. Tests look for it in the
// authorization header and check that it stays out of a timeout's error message.
constexpr const char* kKey = "sk-test-5ecret-key";

std::shared_ptr<arrow::Schema> titles_schema() {
  return arrow::schema({arrow::field("title", arrow::utf8()), arrow::field("n", arrow::int64())});
}

// RecordBatch::Make does not check its columns against the schema, so the builders have to match
// titles_schema by hand: strings first, then 64-bit integers.
std::shared_ptr<arrow::RecordBatch> docs_batch(std::vector<std::pair<std::string, int64_t>> rows) {
  arrow::StringBuilder titles;
  arrow::Int64Builder ns;
  for (const auto& [t, n] : rows) {
    EXPECT_TRUE(titles.Append(t).ok());
    EXPECT_TRUE(ns.Append(n).ok());
  }
  return arrow::RecordBatch::Make(titles_schema(), static_cast<int64_t>(rows.size()),
                                  {titles.Finish().ValueOrDie(), ns.Finish().ValueOrDie()});
}

std::string ipc_of(const table::Batches& batches) { return remote::wire::batches_to_ipc(batches).value(); }

// Goes through base64 and back because the encoder returns text. The result is the raw stream a
// server sends in reply to a schema request.
std::string schema_stream() {
  auto text = remote::wire::schema_to_ipc_base64(*titles_schema()).value();
  return utils::base64_decode(text, false).value();
}

// The path segment "sales" is the database name and comes back in the request paths. A key is
// added only if the options bring none, so callers can set timeouts or size limits without
// repeating it.
Connection connect_to(const FakeHttpServer& server, ConnectOptions options = ConnectOptions::make()) {
  if (!options.api_key) options = std::move(options).with_api_key(kKey);
  auto c = connect_with(server.base_url() + "/sales", std::move(options));
  EXPECT_TRUE(c.has_value()) << c.error().to_string();
  return std::move(*c);
}

// Creating the table costs one request, so in tests that use this helper request 0 is the create
// and their own calls start at index 1. The connection is a temporary, and the returned table has
// to keep working after it is gone.
table::SharedTable hosted_table(const FakeHttpServer& server) {
  auto t = connect_to(server).create_table("docs", titles_schema(), IndexSpec{});
  EXPECT_TRUE(t.has_value()) << t.error().to_string();
  return std::move(*t);
}

nlohmann::json json_body(const FakeRequest& r) { return nlohmann::json::parse(r.body); }

// ---- wire encodings ----

TEST(RemoteWire, BmParametersTravelAsTheirShortFloatForm) {
  // BM25 parameters are sent as the short decimal that names the float, so 1.2f becomes 1.2 where
  // plain widening would give 1.2000000476837158. Vector components are widened exactly, so 0.1f
  // appears as 0.10000000149011612.
  EXPECT_EQ(remote::wire::param_as_f64(1.2f), 1.2);
  EXPECT_EQ(remote::wire::param_as_f64(0.75f), 0.75);
  EXPECT_EQ(remote::wire::vector_to_json(std::vector<float>{0.1f}).dump(), "[0.10000000149011612]");

  // Options left alone are absent from the JSON, apart from the analyzer, b and k1, which are
  // written out. nlohmann::json keeps object keys sorted, which is what makes comparing whole
  // strings dependable.
  auto plain = remote::wire::index_spec_to_json(IndexSpec{}.fts(FtsField::make("body")));
  EXPECT_EQ(plain.dump(), R"({"fts":[{"analyzer":"standard","b":0.75,"column":"body","k1":1.2}]})");

  // Each of the four options changed here shows up as one more key in the expected text below.
  FtsField rich = FtsField::make("body");
  rich.stored = false;
  rich.positions = true;
  rich.stopwords = index_spec::Stopwords::English;
  rich.stemmer = index_spec::Stemmer::English;
  auto both = remote::wire::index_spec_to_json(
      IndexSpec{}.fts(std::move(rich)).vector("emb", 4, index_spec::Metric::L2Sq));
  EXPECT_EQ(both.dump(),
            R"({"fts":[{"analyzer":"standard","b":0.75,"column":"body","k1":1.2,"positions":true,"stemmer":"english",)"
            R"("stopwords":"english","stored":false}],"vector":[{"column":"emb","dim":4,"metric":"l2sq"}]})");
  EXPECT_EQ(remote::wire::index_spec_to_json(IndexSpec{}.vector("emb", 4, index_spec::Metric::Cosine)).dump(),
            R"({"vector":[{"column":"emb","dim":4,"metric":"cosine"}]})");
}

TEST(RemoteWire, IpcStreamsRoundTripAndDamageIsAnError) {
  // With no batches there is no schema to write either, so the stream is empty. The reading side
  // takes an empty reply as no rows, as the query_sql and token_match calls further down show.
  EXPECT_EQ(ipc_of({}), "");
  auto bytes = ipc_of({docs_batch({{"a", 1}}), docs_batch({{"b", 2}, {"c", 3}})});
  // A span only borrows the bytes, so the string has to stay alive and unchanged while span and
  // cut are in use.
  auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto back = remote::wire::ipc_to_batches(span);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // The batches stay separate, one row and then two, and are not merged into a single batch of
  // three.
  ASSERT_EQ(back->size(), 2u);
  EXPECT_TRUE((*back)[1]->Equals(*docs_batch({{"b", 2}, {"c", 3}})));
  // The schema can be read from the full stream because an Arrow IPC stream opens with its schema
  // message.
  EXPECT_TRUE(remote::wire::ipc_to_schema(span).value()->Equals(*titles_schema()));

  const std::string junk = "definitely not arrow";
  auto junk_span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  EXPECT_THAT(remote::wire::ipc_to_batches(junk_span).error().message(), HasSubstr("arrow ipc reader: "));
  // Empty input is an error for the schema reader, since there is no sensible empty schema to fall
  // back on.
  EXPECT_THAT(remote::wire::ipc_to_schema({}).error().message(), HasSubstr("arrow ipc schema reader: "));
  // A stream cut inside its batch message.
  auto cut = span.subspan(0, span.size() - 40);
  auto partial = remote::wire::ipc_to_batches(cut);
  ASSERT_FALSE(partial.has_value());
  // The text stops short of "reader", so it matches a failure to open the stream as well as one
  // while reading a batch. The test does not depend on which stage notices the cut.
  EXPECT_THAT(partial.error().message(), HasSubstr("arrow ipc read"));
}

// ---- connecting ----

TEST(RemoteConnect, KeyComesFromOptionsOrEnvironmentAndConnectSendsNothing) {
  // The environment variable belongs to the whole process, so the steps below depend on their
  // order, and the test leaves the variable unset.
  FakeHttpServer server;
  const std::string uri = server.base_url() + "/sales";
  ::setenv("KORVEL_API_KEY", "from-env", 1);
  // An explicitly empty key is refused although the environment holds a usable one: the variable
  // does not stand in for an option that was set to nothing.
  auto empty = connect_with(uri, ConnectOptions::make().with_api_key(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), KorvelError::Kind::Config);
  EXPECT_THAT(empty.error().message(), HasSubstr("KORVEL_API_KEY"));
  EXPECT_TRUE(connect(uri).has_value());
  ::setenv("KORVEL_API_KEY", "", 1);
  // A variable that is set but empty counts as no key, the same as an unset one.
  EXPECT_EQ(connect(uri).error().kind(), KorvelError::Kind::Config);
  ::unsetenv("KORVEL_API_KEY");
  EXPECT_EQ(connect(uri).error().kind(), KorvelError::Kind::Config);
  // validate asks nothing of the service either.
  EXPECT_TRUE(connect_with(uri, ConnectOptions::make().with_api_key(kKey).with_validate(true)).has_value());
  EXPECT_TRUE(server.requests().empty());

  // These options are parsed at connect, so a mistake shows up here and not at the first request.
  // "soon" is no duration, a cap of 0 bytes is not accepted, and "1k" fails because the byte count
  // takes no such suffix.
  for (auto [key, value] : {std::pair{"timeout", "soon"}, {"max_reply_bytes", "0"}, {"max_reply_bytes", "1k"}}) {
    auto bad = connect_with(uri, ConnectOptions::make().with_api_key(kKey).with_storage_option(key, value));
    ASSERT_FALSE(bad.has_value()) << key << "=" << value;
    EXPECT_EQ(bad.error().kind(), KorvelError::Kind::Config);
  }
}

// ---- catalog operations ----

TEST(RemoteCatalog, EachOperationPostsItsBodyToItsPath) {
  // Answers by path: the listing gets JSON, the schema request an Arrow stream, and everything
  // else an empty 200, which is enough for create, drop and a query without rows.
  FakeHttpServer server([](const FakeRequest& r) -> FakeReply {
    if (r.path() == "/v1/list_tables/sales") return {200, R"(["b","a"])"};
    if (r.path() == "/v1/schema/sales") return {200, schema_stream()};
    return {200, ""};
  });
  Connection c = connect_to(server);
  ASSERT_TRUE(c.create_database().has_value());
  // The names keep the server's order; the client does not sort them.
  EXPECT_EQ(c.list_tables().value(), (std::vector<std::string>{"b", "a"}));
  auto created = c.create_table("docs", titles_schema(), IndexSpec{}.fts(FtsField::make("title")));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto opened = c.open_table("docs");
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_TRUE(opened->schema()->Equals(*titles_schema()));
  ASSERT_TRUE(c.drop_table("docs", false).has_value());
  auto rows = c.query_sql("SELECT 1");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());

  auto reqs = server.requests();
  // One request for each of the six calls. The checks below use fixed positions, so a call
  // inserted above would shift the numbers.
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
  EXPECT_EQ(reqs[0].target, "/v1/databases");
  // Creating a database is the one call here whose path does not end in the database name; the
  // name goes in the body instead.
  EXPECT_EQ(reqs[0].body, R"({"name":"sales"})");
  // Subscripting the header map yields an empty string when the header is missing, where at()
  // would throw. Here a missing header is as good as a different one.
  EXPECT_NE(reqs[0].headers["accept"], "application/vnd.apache.arrow.stream");
  EXPECT_EQ(reqs[1].target, "/v1/list_tables/sales");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].headers.at("accept"), "application/vnd.apache.arrow.stream");
  // Parsed instead of compared as text, because the body embeds the schema as a long base64
  // string. That field is decoded below and compared with the raw stream.
  auto create = json_body(reqs[2]);
  EXPECT_EQ(reqs[2].target, "/v1/create_table/sales");
  EXPECT_EQ(create["table_name"], "docs");
  EXPECT_EQ(create["indexes"]["fts"][0]["column"], "title");
  EXPECT_EQ(utils::base64_decode(create["schema_ipc"].get<std::string>(), false).value(), schema_stream());
  EXPECT_EQ(reqs[3].body, R"({"encoding":"ipc","table_name":"docs"})");
  EXPECT_EQ(reqs[4].body, R"({"purge":false,"table_name":"docs"})");
  EXPECT_EQ(reqs[5].body, R"({"query":"SELECT 1"})");
}

// These refusals are made in the client. The server is there to prove it: its request log must
// still be empty at the end.
TEST(RemoteCatalog, RefusesWhatOnlyALocalCatalogHasAndChecksNamesFirst) {
  FakeHttpServer server;
  Connection c = connect_to(server);
  auto schema = c.schema("docs");
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().message(), "schema(docs): the schema document is not available over a hosted connection yet");
  EXPECT_THAT(c.open_table_handle("docs").error().message(), HasSubstr("no local table handle"));
  EXPECT_FALSE(c.create_table("../x", titles_schema(), IndexSpec{}).has_value());
  // The index spec is checked before sending as well. The column exists in the schema, so the
  // analyzer alone is at fault.
  FtsField odd = FtsField::make("title");
  odd.analyzer = "whitespace";
  EXPECT_FALSE(c.create_table("docs", titles_schema(), IndexSpec{}.fts(std::move(odd))).has_value());
  EXPECT_TRUE(server.requests().empty());
}

// Uses list_tables as a sample call to show how HTTP statuses and unusable reply bodies turn into
// error kinds and messages.
TEST(RemoteCatalog, StatusesAndBadRepliesBecomeErrors) {
  struct Case {
    FakeReply reply;
    KorvelError::Kind kind;
    // Compared as a prefix, because the text after it may come from the JSON parser or from a
    // reply body that is not valid UTF-8.
    std::string message;
  };
  const std::vector<Case> cases = {
      {{401, "bad key"}, KorvelError::Kind::Backend, "list_tables: unauthorized (check the API key): bad key"},
      {{403, "no"}, KorvelError::Kind::Backend, "list_tables: unauthorized (check the API key): no"},
      {{404, "no such db"}, KorvelError::Kind::NotFound, "list_tables: no such db"},
      {{409, "exists"}, KorvelError::Kind::AlreadyExists, "list_tables: exists"},
      {{412, "moved on"}, KorvelError::Kind::Conflict, "list_tables: moved on"},
      {{500, std::string("\xff\xfe", 2)}, KorvelError::Kind::Backend, "list_tables: server returned 500: "},
      // Never followed: the key must not travel to wherever Location points.
      {{302, "elsewhere", {{"Location", "http://127.0.0.1:1/steal"}}},
       KorvelError::Kind::Backend,
       "list_tables: server returned 302: elsewhere"},
      {{200, "{not json"}, KorvelError::Kind::Backend, "list_tables: parsing response: "},
      {{200, R"({"a":1})"}, KorvelError::Kind::Backend, "list_tables response was not a JSON array"},
      {{200, R"(["a",2])"}, KorvelError::Kind::Backend, "list_tables entry was not a string"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the request count separate. The handler borrows c, which
    // outlives the server inside the loop body.
    FakeHttpServer server([&](const FakeRequest&) { return c.reply; });
    auto got = connect_to(server).list_tables();
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().kind(), c.kind) << c.message;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.message));
    // Exactly one request means that a failing status or an unreadable reply is not retried
    // either.
    EXPECT_EQ(server.requests().size(), 1u) << c.message;
  }
}

TEST(RemoteCatalog, OpenOfAMissingTableIsNotFoundAndAnEmptySchemaReplyFails) {
  FakeHttpServer server([](const FakeRequest& r) -> FakeReply {
    // The reply depends on the table name, so one server plays both a missing table and one whose
    // schema reply has no content.
    if (json_body(r)["table_name"] == "gone") return {404, "no table gone"};
    return {200, ""};
  });
  Connection c = connect_to(server);
  auto gone = c.open_table("gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), KorvelError::Kind::NotFound);
  // The prefix grows as the error passes upwards: the schema request adds "schema: ", and
  // open_table puts its own name and argument in front.
  EXPECT_EQ(gone.error().message(), "open_table(gone): schema: no table gone");
  // A 200 reply with no body holds no schema, so opening fails instead of producing a table
  // without columns.
  EXPECT_THAT(c.open_table("empty").error().message(), HasSubstr("arrow ipc schema reader: "));
}

TEST(RemoteCatalog, TransportFailuresAreBackendErrors) {
  // The inner block starts a server to obtain a port number and then destroys it, so that server
  // no longer listens there. The number is copied out because the server object is gone
  // afterwards.
  int closed_port;
  {
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  auto c = connect_with("http://127.0.0.1:" + std::to_string(closed_port) + "/sales",
                        ConnectOptions::make().with_api_key(kKey).with_storage_option("connect_timeout", "2s"));
  // Connecting to the closed port succeeds, since no request is sent until an operation needs one.
  ASSERT_TRUE(c.has_value());
  auto refused = c->list_tables();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("list_tables: transport error: "));

  // This server never answers, so the one-second timeout is what ends the call.
  FakeHttpServer silent([](const FakeRequest&) { return FakeReply{.hang = true}; });
  auto slow = connect_to(silent, ConnectOptions::make().with_storage_option("timeout", "1s"));
  auto timed_out = slow.list_tables();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), KorvelError::Kind::Backend);
  EXPECT_THAT(timed_out.error().message(), HasSubstr("list_tables: transport error: "));
  EXPECT_THAT(timed_out.error().message(), ::testing::Not(HasSubstr(kKey)));

  // A reply past the cap fails the call instead of being held in memory.
  FakeHttpServer large([](const FakeRequest&) { return FakeReply{200, "[\"" + std::string(4096, 'a') + "\"]"}; });
  // The reply is 4100 bytes long: 4096 letters plus two brackets and two quotes. It exceeds a cap
  // of 1000 and fits under 5000, so the two connections differ only in that option.
  auto capped = connect_to(large, ConnectOptions::make().with_storage_option("max_reply_bytes", "1000"));
  auto refused_reply = capped.list_tables();
  ASSERT_FALSE(refused_reply.has_value());
  EXPECT_EQ(refused_reply.error().kind(), KorvelError::Kind::Backend);
  EXPECT_THAT(refused_reply.error().message(), HasSubstr("response body larger than 1000 bytes"));
  auto roomy = connect_to(large, ConnectOptions::make().with_storage_option("max_reply_bytes", "5000"));
  EXPECT_TRUE(roomy.list_tables().has_value());
}

// ---- hosted tables ----

TEST(RemoteTable, WritesSendArrowWithTheirParameters) {
  // The delete reply gives each counter a different value, so fields read in the wrong order would
  // show. The create and the appends get a body that is no real answer, and they succeed all the
  // same on the status.
  FakeHttpServer server([](const FakeRequest& r) -> FakeReply {
    if (r.path() == "/v1/delete/sales") return {200, R"({"matched":3,"n_tombstoned":2,"n_not_found":1})"};
    if (r.path() == "/v1/update/sales") return {200, R"({"matched":1,"n_tombstoned":1,"n_not_found":0})"};
    return {200, "ignored"};
  });
  auto t = hosted_table(server);
  ASSERT_TRUE(t.append(docs_batch({{"a", 1}, {"b", 2}})).has_value());
  // The client turns JSON rows into Arrow, so this call ends up on the same path and with the same
  // content type as append.
  ASSERT_TRUE(t.append_rows({{{"title", "c"}, {"n", 3}}}).has_value());
  auto deleted = t.delete_where("title = 'a b' AND n > 1");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(deleted->matched, 3u);
  EXPECT_EQ(deleted->n_tombstoned, 2u);
  EXPECT_EQ(deleted->n_not_found, 1u);
  auto updated = t.update_rows_where("n = 3", {{{"title", "d"}, {"n", 4}}});
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_EQ(updated->matched, 1u);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);  // the create, then the four writes
  // Starts at 1 to skip the create, which is sent as JSON.
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].headers.at("content-type"), "application/vnd.apache.arrow.stream");
    EXPECT_NE(reqs[i].headers["accept"], "application/vnd.apache.arrow.stream");
  }
  EXPECT_EQ(reqs[1].target, "/v1/append/sales?table=docs");
  auto sent = remote::wire::ipc_to_batches(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reqs[1].body.data()), reqs[1].body.size()));
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_TRUE((*sent)[0]->Equals(*docs_batch({{"a", 1}, {"b", 2}})));
  EXPECT_EQ(reqs[2].path(), "/v1/append/sales");
  // The predicate travels percent-encoded in the query string: a space is %20 and not a plus sign,
  // an equals sign is %3D, a single quote is %27 and a greater-than sign is %3E.
  EXPECT_EQ(reqs[3].target, "/v1/delete/sales?table=docs&predicate=title%20%3D%20%27a%20b%27%20AND%20n%20%3E%201");
  // A delete has nothing to send besides its predicate, while the update also carries the
  // replacement rows in its body.
  EXPECT_TRUE(reqs[3].body.empty());
  EXPECT_EQ(reqs[4].query(), "table=docs&predicate=n%20%3D%203");
  EXPECT_FALSE(reqs[4].body.empty());
}

// The seven calls after the create are matched to fixed positions in the request log. Bodies are
// mostly compared as whole text, so an extra key fails the test as surely as a missing one.
TEST(RemoteTable, SearchBodiesCarryExactlyTheirKeys) {
  FakeHttpServer server([](const FakeRequest& r) -> FakeReply {
    if (r.path() == "/v1/count/sales") return {200, R"({"count":7})"};
    if (r.path() == "/v1/bm25_search/sales") return {200, ipc_of({docs_batch({{"x", 1}})})};
    return {200, ""};
  });
  auto t = hosted_table(server);
  auto hits = t.bm25_search({.column = "title",
                             .query = "red fox",
                             .k = 5,
                             .mode = MatchMode::And,
                             .projection = std::vector<std::string>{"title", "n"}});
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 1u);
  // The handler answers this path with an empty body, which reads as no hits and not as an error.
  EXPECT_TRUE(t.token_match({"title", "fox", MatchMode::Or, std::nullopt}).value().empty());
  EXPECT_TRUE(t.exact_match({"title", "Fox", std::nullopt}).has_value());
  EXPECT_EQ(t.count({"title", "fox", MatchMode::Or}).value(), 7u);
  const std::vector<float> q = {0.1f, 0.5f};
  // With no filter the key is left out altogether, whereas an unset projection is sent as null.
  // The expected bodies below keep that difference.
  EXPECT_TRUE(t.vector_search({.column = "emb", .query = q, .k = 3}).has_value());
  EXPECT_TRUE(t.vector_search({.column = "emb",
                               .query = q,
                               .k = 3,
                               .filter = table::VectorFilter{"title", "fox", MatchMode::And}})
                  .has_value());
  EXPECT_TRUE(
      t.hybrid_search({.text_column = "title", .text_query = "fox", .vector_column = "emb", .vector_query = q, .k = 4})
          .has_value());

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 8u);
  // The stats key is sent with a default value, although the request above does not mention it.
  EXPECT_EQ(reqs[1].body,
            R"({"field_name":"title","k":5,"mode":"and","projection":["title","n"],"query":"red fox","stats":"global",)"
            R"("table_name":"docs"})");
  EXPECT_EQ(reqs[2].body, R"({"field_name":"title","mode":"or","projection":null,"query":"fox","table_name":"docs"})");
  EXPECT_EQ(reqs[3].body, R"({"field_name":"title","projection":null,"table_name":"docs","value":"Fox"})");
  EXPECT_EQ(reqs[4].body, R"({"field_name":"title","mode":"or","query":"fox","table_name":"docs"})");
  EXPECT_EQ(reqs[5].body,
            R"({"field_name":"emb","k":3,"projection":null,"query":[0.10000000149011612,0.5],"table_name":"docs"})");
  // Only the filter is checked, since the rest of this request repeats the previous one.
  EXPECT_EQ(json_body(reqs[6])["filter"], nlohmann::json::parse(R"({"field_name":"title","mode":"and","query":"fox"})"));
  // The call gave no mode, so the "or" in this body is the default.
  EXPECT_EQ(reqs[7].body,
            R"({"k":4,"mode":"or","projection":null,"table_name":"docs","text_field":"title","text_query":"fox",)"
            R"("vector_field":"emb","vector_query":[0.10000000149011612,0.5]})");
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].headers.at("accept"), "application/vnd.apache.arrow.stream");
}

TEST(RemoteTable, MalformedCountsAndStatisticsAreRefused) {
  // The handler reads these strings by reference, so changing one between calls changes the next
  // reply. Each call waits for its answer, so a string is not changed while a request is being
  // served.
  std::string delete_reply, count_reply;
  FakeHttpServer server([&](const FakeRequest& r) -> FakeReply {
    return {200, r.path() == "/v1/count/sales" ? count_reply : delete_reply};
  });
  auto t = hosted_table(server);
  // A counter that is missing, negative or written as a decimal is reported in the same way, as
  // missing. Even 1.0 is refused, because the field has to be a JSON integer.
  for (const char* reply : {R"({"matched":1,"n_not_found":0})", R"({"matched":1,"n_tombstoned":-1,"n_not_found":0})",
                            R"({"matched":1,"n_tombstoned":1.0,"n_not_found":0})"}) {
    delete_reply = reply;
    auto got = t.delete_where("n = 1");
    ASSERT_FALSE(got.has_value()) << reply;
    EXPECT_EQ(got.error().message(), "delete response missing `n_tombstoned`") << reply;
  }
  // The value 1e2 equals 100, but the parser reads exponent form as floating point, so it is
  // refused like 2.5. The reply [7] is valid JSON without being an object.
  for (const char* reply : {R"({"count":-3})", R"({"count":2.5})", R"({"count":1e2})", "[7]", R"({"total":7})"}) {
    count_reply = reply;
    auto got = t.count({"title", "x", MatchMode::Or});
    ASSERT_FALSE(got.has_value()) << reply;
    EXPECT_EQ(got.error().message(), "count response missing `count`") << reply;
  }
  // This is 2^64 - 1, the largest value a 64-bit count can hold. A double would round it, so the
  // number has to be read as an unsigned integer.
  count_reply = R"({"count":18446744073709551615})";
  EXPECT_EQ(t.count({"title", "x", MatchMode::Or}).value(), std::numeric_limits<uint64_t>::max());
}

TEST(RemoteTable, WhatTheWireCannotCarryIsRefusedBeforeAnyRequest) {
  FakeHttpServer server;
  auto t = hosted_table(server);
  // tokenize and hydrate are called below on the concrete class. The cast needs exactly this
  // pointer type, const included, since any_cast by value throws on a mismatch.
  const auto* impl = std::any_cast<const remote::RemoteTable*>(t.table()->as_any());
  ASSERT_TRUE(impl);
  const std::vector<float> q = {0.1f, 0.2f};
  // The bad value sits at index 1, and the expected message names that position, counting from
  // zero.
  const std::vector<float> nan_q = {0.1f, std::nanf("")};
  // Setting a single tuning field is enough to have the request refused.
  const table::VectorRequest tuned{.column = "emb", .query = q, .k = 3, .tuning = {.width = 4}};
  const table::HybridRequest nan_hybrid{
      .text_column = "title", .text_query = "x", .vector_column = "emb", .vector_query = nan_q, .k = 3};
  table::HybridRequest scoped_hybrid{
      .text_column = "title", .text_query = "x", .vector_column = "emb", .vector_query = q, .k = 3};
  // A default-constructed scope is enough: the refusal depends on a scope being present, not on
  // what it selects.
  scoped_hybrid.scope.emplace();
  table::Bm25Request scoped_bm25{.column = "title", .query = "x", .k = 3};
  scoped_bm25.scope.emplace();
  const table::Bm25Request overridden{.column = "title", .query = "x", .k = 3, .bm25 = table::Bm25Params{2.0f, 0.5f}};
  // Begins with one comparison and adds 1025 more, each joined by an OR. That makes 1025
  // connectives, one above the limit of 1024.
  std::string long_predicate = "n = 0";
  for (int i = 1; i <= 1025; ++i) long_predicate += " OR n = " + std::to_string(i);

  struct Case {
    std::string what;
    // Empty if the call succeeded, which the loop below reports as a failure of that case.
    std::optional<KorvelError> error;
    KorvelError::Kind kind;
    std::string message;
  };
  // Reduces results of different types to an optional error. The calls run while the list below is
  // being built, so the loop only inspects what they returned.
  auto err = [](auto r) -> std::optional<KorvelError> {
    if (r) return std::nullopt;
    return r.error();
  };
  // An empty message accepts whatever text comes back. The bad-row entry for append_rows_named
  // expects Schema, not Backend: the rows are converted first, and only then is the named append
  // refused. That refusal speaks of append_named for both methods.
  const std::vector<Case> cases = {
      {"append_named", err(t.append_named(docs_batch({{"a", 1}}), "feed \"x\"")), KorvelError::Kind::Backend,
       R"(append_named("feed \"x\"") is not available on a hosted table: the append wire carries no source name; use append)"},
      {"append_rows_named", err(t.append_rows_named({{{"title", "a"}, {"n", 1}}}, "feed")), KorvelError::Kind::Backend,
       R"(append_named("feed") is not available)"},
      {"append_rows_named bad row", err(t.append_rows_named({{{"n", "not a number"}}}, "feed")),
       KorvelError::Kind::Schema, ""},
      {"append_rows bad row", err(t.append_rows({{{"n", "not a number"}}})), KorvelError::Kind::Schema, ""},
      {"tokenize", err(impl->tokenize("title", "x")), KorvelError::Kind::Backend,
       R"(tokenize("title") is not available on a hosted table)"},
      {"tuned vector", err(t.vector_search(tuned)), KorvelError::Kind::Query,
       "vector tuning overrides are not supported over the remote transport"},
      {"nan vector", err(t.vector_search({.column = "emb", .query = nan_q, .k = 3})), KorvelError::Kind::Query,
       "vector_search: query vector holds a non-finite value at position 1"},
      {"nan hybrid", err(t.hybrid_search(nan_hybrid)), KorvelError::Kind::Query,
       "hybrid_search: query vector holds a non-finite value"},
      {"scoped hybrid", err(t.hybrid_search(scoped_hybrid)), KorvelError::Kind::Query,
       "a hybrid search scope is not supported over the remote transport"},
      {"bm25 overrides", err(t.bm25_search(overridden)), KorvelError::Kind::Query,
       "bm25 parameter overrides (k1, b) are not supported"},
      {"scoped bm25", err(t.bm25_search(scoped_bm25)), KorvelError::Kind::Query,
       "a bm25 search scope is not supported over the remote transport"},
      {"long delete", err(t.delete_where(long_predicate)), KorvelError::Kind::Query,
       "predicate has more than 1024 AND/OR connectives"},
      {"long update", err(t.update_rows_where(long_predicate, {{{"title", "a"}, {"n", 1}}})),
       KorvelError::Kind::Query, "predicate has more than 1024"},
      {"hydrate", err(impl->hydrate(nullptr, 10)), KorvelError::Kind::Unsupported,
       "hydrate is not supported over the remote transport"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.error.has_value()) << c.what;
    EXPECT_EQ(c.error->kind(), c.kind) << c.what << ": " << c.error->to_string();
    EXPECT_THAT(c.error->message(), ::testing::StartsWith(c.message)) << c.what;
  }
  EXPECT_EQ(t.gc(supertable::gc::Grace{}).error().to_string(), "gc requires a storage backend");
  // The reindex calls report a ReindexError, which the KorvelError cases above cannot hold, so
  // they are checked separately.
  EXPECT_EQ(t.reindex({}).error().kind(), supertable::error::ReindexError::Kind::NoStorage);
  EXPECT_EQ(t.reindex_plan({}).error().kind(), supertable::error::ReindexError::Kind::NoStorage);
  EXPECT_EQ(t.index_staleness({}).error().kind(), supertable::error::ReindexError::Kind::NoStorage);
  EXPECT_EQ(server.requests().size(), 1u);  // the create alone
}

TEST(RemoteTable, ThreadsShareOneTableEachWithItsOwnRequest) {
  FakeHttpServer server([](const FakeRequest& r) -> FakeReply {
    // The reply to a count is the length of the query text, so the caller can work out which
    // answer belongs to its own request.
    return {200, r.path() == "/v1/count/sales" ? R"({"count":)" + std::to_string(json_body(r)["query"].get<std::string>().size()) + "}" : ""};
  });
  auto t = hosted_table(server);
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // The lengths run from 1 to 20 without repeats: thread 0 uses 1 to 5 and thread 3 uses 16
        // to 20. A reply handed to the wrong caller would therefore carry a wrong number.
        const std::string query(static_cast<size_t>(i * 5 + j + 1), 'q');
        auto n = t.count({"title", query, MatchMode::Or});
        if (n && *n == query.size()) ++right;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 20);
  // Twenty counts and the create make 21, so no call was merged with another or sent twice.
  EXPECT_EQ(server.requests().size(), 21u);
}

TEST(RemoteTable, KeepsTheSchemaItWasMadeWith) {
  // Shares no column with titles_schema, so the final comparison cannot succeed if the table took
  // up the server's schema.
  auto other = arrow::schema({arrow::field("something_else", arrow::float32())});
  FakeHttpServer server([&](const FakeRequest&) -> FakeReply {
    return {200, utils::base64_decode(remote::wire::schema_to_ipc_base64(*other).value(), false).value()};
  });
  auto t = hosted_table(server);
  // The table keeps the schema passed to create_table, whatever the create reply contains. A table
  // from open_table, by contrast, gets its schema from the server.
  EXPECT_TRUE(t.schema()->Equals(*titles_schema()));
}

}  // namespace
}  // namespace korvel::catalog
