#include "catalog/delta.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "catalog/pointer.hpp"
#include "common/base64.hpp"
#include "common/sha256.hpp"

namespace tervik::catalog {
namespace {

Bytes numbered(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

std::string delta_text(ByteSpan base, std::string_view edits) {
  return fmt::format(R"({{"base_sha256":"{}","edits":[{}]}})", sha256_hex(base), edits);
}

std::string error_or_hex(const std::expected<Bytes, RefreshError>& r) {
  if (!r) return "error: " + r.error().text;
  std::string out;
  for (auto b : *r) out += fmt::format("{:02x}", b);
  return out;
}

TEST(CatalogDelta, AppliesEditsInOrder) {
  const Bytes base = numbered(16);
  std::string upper_base = sha256_hex(base);
  for (auto& c : upper_base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Row {
    const char* why;
    std::string delta;
    std::string result;  // hex of the output, or "error: <text>"
  };
  const Row rows[] = {
      {"whole base", delta_text(base, R"({"offset":0,"length":16})"), "000102030405060708090a0b0c0d0e0f"},
      {"copy, insert, copy", delta_text(base, R"({"offset":14,"length":2},{"data":"/wA="},{"offset":0,"length":1})"),
       "0e0fff0000"},
      {"array forms", delta_text(base, R"([3,2],["qg=="])"), "0304aa"},
      {"zero-length copy at the end", delta_text(base, R"({"offset":16,"length":0})"), ""},
      {"copy wins over insert", delta_text(base, R"({"offset":1,"length":1,"data":"qg=="})"), "01"},
      {"unknown members", delta_text(base, R"({"data":"qg==","note":1})") + " ", "aa"},
      {"no edits", delta_text(base, ""), ""},
      {"reaches the end exactly", delta_text(base, R"({"offset":15,"length":1})"), "0f"},
      {"one past the end", delta_text(base, R"({"offset":15,"length":2})"), "error: delta copy"},
      {"offset overflow", delta_text(base, R"({"offset":18446744073709551615,"length":1})"), "error: delta offset"},
      {"overflow checked before the output size",
       delta_text(base, R"({"offset":18446744073709551615,"length":18446744073709551615})"), "error: delta offset"},
      {"output size checked before the copy", delta_text(base, R"({"offset":0,"length":4194305})"),
       "error: delta output size"},
      {"offset only", delta_text(base, R"({"offset":1})"),
       "error: data did not match any variant of untagged enum Edit"},
      {"neither shape", delta_text(base, R"(7)"), "error: data did not match any variant of untagged enum Edit"},
      {"missing padding", delta_text(base, R"({"data":"qg"})"), "error: Invalid input length 2"},
      {"bad symbol", delta_text(base, R"({"data":"q*=="})"), "error: Invalid symbol 42, offset 1"},
      {"padding inside", delta_text(base, R"({"data":"q=g="})"), "error: Invalid padding at offset 1"},
      {"unused bits set", delta_text(base, R"({"data":"qh=="})"), "error: Invalid last symbol 104, offset 1"},
      {"base digest in upper case", R"({"base_sha256":")" + upper_base + R"(","edits":[]})", "error: delta base"},
      {"another base", delta_text(numbered(15), R"({"offset":0,"length":1})"), "error: delta base"},
      {"missing edits", R"({"base_sha256":")" + sha256_hex(base) + R"("})",
       "error: missing field `edits` at line 1 column 82"},
      {"trailing text", delta_text(base, "") + " x", "error: trailing characters at line 1 column 95"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(error_or_hex(apply_catalog_delta(base, r.delta)), r.result);
  }
}

TEST(CatalogDelta, OutputIsBoundedAtFourMebibytes) {
  const Bytes base = numbered(1 << 20);
  const std::string whole = R"({"offset":0,"length":1048576})";
  const std::string four = whole + "," + whole + "," + whole + "," + whole;
  const auto exact = apply_catalog_delta(base, delta_text(base, four));
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->size(), kMaxDeltaOutput);

  EXPECT_EQ(error_or_hex(apply_catalog_delta(base, delta_text(base, four + R"(,{"data":"AA=="})"))),
            "error: delta output size");
  EXPECT_EQ(error_or_hex(apply_catalog_delta(base, delta_text(base, four + R"(,{"offset":0,"length":1})"))),
            "error: delta output size");
  const auto empty_insert = apply_catalog_delta(base, delta_text(base, four + R"(,{"data":""})"));
  ASSERT_TRUE(empty_insert) << empty_insert.error().text;  // an empty insert adds nothing
  EXPECT_EQ(*empty_insert, *exact);
}

TEST(CatalogDelta, EditCountIsBounded) {
  const Bytes base = numbered(4);
  const auto many = [](std::size_t n, std::string_view edit) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) s += ',';
      s += edit;
    }
    return s;
  };
  const auto at_bound = apply_catalog_delta(base, delta_text(base, many(kMaxDeltaEdits, R"({"offset":0,"length":0})")));
  ASSERT_TRUE(at_bound) << at_bound.error().text;
  EXPECT_TRUE(at_bound->empty());

  EXPECT_EQ(error_or_hex(apply_catalog_delta(base, delta_text(base, many(kMaxDeltaEdits + 1, "[0,0]")))),
            "error: delta edit count");
  // Structure the edits do not need is refused before it is parsed, wherever it sits.
  const std::string padded =
      R"({"base_sha256":")" + sha256_hex(base) + R"(","edits":[],"pad":[)" + many(5 * kMaxDeltaEdits, "0") + "]}";
  EXPECT_EQ(error_or_hex(apply_catalog_delta(base, padded)), "error: delta edit count");
  // Brackets and commas inside strings are text, not structure.
  const std::string in_string =
      delta_text(base, R"({"data":"AA==","pad":")" + std::string(5 * kMaxDeltaEdits, '[') + "\"}");
  EXPECT_EQ(error_or_hex(apply_catalog_delta(base, in_string)), "00");
}

TEST(CatalogPointer, Reading) {
  const std::string digest(64, 'b');
  const auto p = read_catalog_pointer(R"({"generation":7,"sha256":")" + digest + R"(","extra":[1]})");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->generation, 7u);
  EXPECT_EQ(p->sha256, digest);
  EXPECT_FALSE(p->delta_base);

  const auto with_base = read_catalog_pointer("[1,\"" + digest + "\",\"" + std::string(64, 'c') + "\"]");
  ASSERT_TRUE(with_base) << with_base.error().text;
  EXPECT_EQ(with_base->delta_base, std::string(64, 'c'));

  struct Row {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {R"({"generation":1,"sha256":")" + std::string(64, 'F') + R"(","delta_base":null})", ""},
      {R"({"generation":1,"sha256":")" + std::string(63, 'a') + R"("})", "catalog digest"},
      {R"({"generation":1,"sha256":")" + std::string(65, 'a') + R"("})", "catalog digest"},
      {R"({"generation":1,"sha256":")" + std::string(63, 'a') + R"(g"})", "catalog digest"},
      {R"({"generation":1,"sha256":")" + digest + R"("} x)", "trailing characters at line 1 column 94"},
      {R"({"sha256":")" + digest + R"("})", "missing field `generation` at line 1 column 77"},
      {R"({})", "missing field `generation` at line 1 column 2"},
      {R"({"generation":1})", "missing field `sha256` at line 1 column 16"},
      {R"({"generation":-1,"sha256":")" + digest + R"("})", "invalid value: -1, expected u64 at line 1 column 16"},
      {R"({"generation":1,"sha256":")" + digest + R"(","delta_base":5})",
       "invalid type: integer, expected a string at line 1 column 106"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto got = read_catalog_pointer(r.text);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << got.error().text;
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text.starts_with(r.error)) << got.error().text;
    }
  }
}

}  // namespace
}  // namespace tervik::catalog
