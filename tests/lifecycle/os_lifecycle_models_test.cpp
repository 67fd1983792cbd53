/*
 * Checks the lifecycle payload decoder and the product-name helpers against literal inputs.
 * decodeLifecyclePayload takes JSON text that must be an array of objects, each with a cycle
 * member. The tests show it turns number and string cycles into the same text, keeps number
 * literals exactly as written, leaves out null or empty optional members, and fails the whole
 * payload on any bad entry. Decoded entries and OsLifecycleProduct are turned back into JSON
 * through nlohmann::json conversions, and their shape is compared. uniqueProducts and
 * isSafeProductName cover how asked names are trimmed, lower-cased, deduplicated and screened
 * before they reach a request path.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "lifecycle/os_lifecycle_models.hpp"

namespace corvelle::lifecycle {
namespace {

// Each raw literal is spliced in as the cycle value. A number comes back as its exact source text,
// with no rounding, exponent rewriting or lost digits. A quoted string is unescaped, and null
// gives an empty cycle.
TEST(LifecyclePayload, KeepsCycleLiteralsAsWritten) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // The 23-digit case is beyond both a 64-bit integer and exact double precision, so it only comes
  // back unchanged if the decoder keeps the literal text.
  const Case cases[] = {
      {R"("22.04")", "22.04"},  {"20.10", "20.10"}, {"7.0", "7.0"},     {"10", "10"},
      {"-0", "-0"},             {"1e3", "1e3"},     {"2.50E+01", "2.50E+01"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"null", ""},             {R"("a\u00e9\"b")", "a\xC3\xA9\"b"},
  };
  for (const auto& c : cases) {
    std::string payload = text::format(R"([{"cycle": %s}])", c.raw);
    auto got = decodeLifecyclePayload(payload);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].cycle, c.want) << c.raw;
    EXPECT_EQ(nlohmann::json((*got)[0])["cycle"], c.want) << "a cycle always travels as text";
  }
  // An empty input to decodeCycleString gives an empty cycle rather than an error.
  EXPECT_EQ(decodeCycleString(""), std::string());
}

// The error message must quote the rejected value's raw text exactly as it appeared, inner spaces
// included, e.g. { "a" : [1, 2] }.
TEST(LifecyclePayload, RejectsNonNumberCyclesWithTheirRawText) {
  struct Case {
    const char* raw;
  };
  const Case cases[] = {{"true"}, {"false"}, {R"({ "a" : [1, 2] })"}, {"[ 1,2 ]"}};
  for (const auto& c : cases) {
    // The bad cycle sits in the second entry: one bad cycle fails the whole payload.
    std::string payload = text::format(R"([{"cycle":"1"}, {"eol": false, "cycle": %s, "x": 1}])", c.raw);
    auto got = decodeLifecyclePayload(payload);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().message, std::string("invalid cycle value: ") + c.raw);
  }
}

// Only eol, releaseDate and latestReleaseDate are kept beside cycle, so codename and support are
// dropped. The support value holds brackets and quotes inside strings, so skipping it must respect
// string boundaries. eol keeps its string or boolean form, while null and empty-string members are
// left out rather than written as null.
TEST(LifecyclePayload, DecodesMembersAndLeavesOutAbsentOnes) {
  auto got = decodeLifecyclePayload(R"(
    [
      {"cycle": "24.04", "codename": "Noble", "eol": "2029-04-25", "releaseDate": "2024-04-25",
       "latestReleaseDate": "2025-02-13", "support": {"nested": ["]", "}", "\"{"]}},
      {"cycle": "23.10", "eol": false},
      {"cycle": "14.04", "eol": true, "releaseDate": null},
      {"cycle": "12.04", "eol": null, "releaseDate": ""},
      {"cycle": "10.04"}
    ])");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 5u);
  nlohmann::json out = *got;
  EXPECT_EQ(out[0], nlohmann::json::parse(R"({"cycle":"24.04","eol":"2029-04-25","releaseDate":"2024-04-25",
                                               "latestReleaseDate":"2025-02-13"})"));
  EXPECT_EQ(out[1], nlohmann::json::parse(R"({"cycle":"23.10","eol":false})"));
  EXPECT_EQ(out[2], nlohmann::json::parse(R"({"cycle":"14.04","eol":true})"));
  EXPECT_EQ(out[3], nlohmann::json::parse(R"({"cycle":"12.04"})"));
  EXPECT_EQ(out[4], nlohmann::json::parse(R"({"cycle":"10.04"})"));
  EXPECT_FALSE(out[4].contains("eol"));

  // Whitespace around an empty array is accepted and gives zero entries, not an error.
  auto empty = decodeLifecyclePayload(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Each input fails for its own reason: empty text, a truncated array, HTML, a bare object, null,
// an array of strings instead of objects, a number where a date string belongs, and a byte that is
// not valid UTF-8. Every failure must carry a non-empty message.
TEST(LifecyclePayload, RejectsWhatIsNotAnArrayOfCycles) {
  const char* cases[] = {
      "",
      "[{\"cycle\": ",
      "<html>not found</html>",
      R"({"cycle": "1"})",
      "null",
      R"(["22.04"])",
      R"([{"cycle": "1", "releaseDate": 20240101}])",
      "[{\"cycle\": \"\xff\"}]",
  };
  for (const char* c : cases) {
    auto got = decodeLifecyclePayload(c);
    EXPECT_FALSE(got) << c;
    if (!got) {
      EXPECT_FALSE(got.error().message.empty());
    }
  }
}

// nlohmann::json's default object type is keyed by std::map, so the dump lists the keys
// alphabetically. fetchedAt passes through unchanged.
TEST(LifecyclePayload, ProductJsonShape) {
  OsLifecycleProduct p{"ubuntu", "2025-01-14T09:05:03+01:00", {}};
  EXPECT_EQ(nlohmann::json(p).dump(), R"({"entries":[],"fetchedAt":"2025-01-14T09:05:03+01:00","product":"ubuntu"})");
}

// Blank names are dropped, and the first occurrence of each name fixes the order: ubuntu, debian,
// rhel.
TEST(LifecycleProducts, UniqueProductsNormalises) {
  EXPECT_EQ(uniqueProducts({"Ubuntu ", "ubuntu", "", "  ", "DEBIAN", "\xC2\xA0rhel\t", "debian", "ubuntu"}),
            (std::vector<std::string>{"ubuntu", "debian", "rhel"}));
  EXPECT_TRUE(uniqueProducts({}).empty());
}

// The accepted names use only lower-case letters, digits, hyphen, underscore and dot. Each
// rejected name adds something else: a slash, space, ?, #, %, backslash, upper case, a newline or
// non-ASCII bytes.
TEST(LifecycleProducts, OnlyPlainNamesReachTheRequestPath) {
  for (const char* ok : {"ubuntu", "fedora-linux", "rhel", "sles_15", "amazon-linux.2", "9"}) {
    EXPECT_TRUE(isSafeProductName(ok)) << ok;
  }
  for (const char* bad : {"", "../etc/passwd", "a/b", "a b", "ubuntu?x=1", "ubuntu#x", "%2e%2e", "Ubuntu",
                          "ubuntu\n", "caf\xC3\xA9", "a\\b"}) {
    EXPECT_FALSE(isSafeProductName(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvelle::lifecycle
