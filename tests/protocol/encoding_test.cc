/*
 * Checks the text forms that other code compares, sorts or hashes: JSON text, timestamps, Base64,
 * random identifiers and SHA-256 digests. Fixed inputs are compared with exact expected texts,
 * while random values are checked for length and alphabet. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "companion/core/clock.h"
#include "companion/protocol/encoding.h"
#include "companion/core/errors.h"
#include "vantrel/digest.h"
#include "vantrel/json_text.h"

namespace companion {
namespace {

using vantrel::Json;
using vantrel::json_text;

TEST(JsonText, CanonicalForm) {
  struct Case {
    Json value;
    std::string text;
  };
  // Keys come out sorted at each level, 1.0 keeps its fraction, and non-ASCII letters and slashes
  // are not escaped.
  const Case cases[] = {
      {Json::parse(R"({"b":1,"a":{"d":[1,2],"c":null}})"), R"({"a":{"c":null,"d":[1,2]},"b":1})"},
      {Json::parse(R"({"é":"ü","e":"\n\"\\"})"), "{\"e\":\"\\n\\\"\\\\\",\"é\":\"ü\"}"},
      {Json(1.0), "1.0"},
      {Json(0.1), "0.1"},
      {Json(1e300), "1e+300"},
      {Json(-7), "-7"},
      {Json(true), "true"},
      {Json("/path<>&'"), "\"/path<>&'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(c.value), c.text);
}

TEST(JsonText, RefusesNonFiniteNumbersAtAnyDepth) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The bad number sits in an array inside an object, so checking only the top level would miss
    // it.
    EXPECT_THROW(json_text(Json{{"a", Json::array({1, bad})}}), ValidationError);
  }
  EXPECT_THROW(json_text(Json("\xff")), ValidationError);
}

TEST(Clock, TimestampForm) {
  using namespace std::chrono;
  system_clock::time_point whole{seconds(1700000000)};
  EXPECT_EQ(timestamp(whole), "2023-11-14T22:13:20+00:00");
  // The fraction is left out when it is zero. Text order still follows time because "+" comes
  // before "." in ASCII.
  EXPECT_EQ(timestamp(whole + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  // A whole second sorts before any later instant within it.
  EXPECT_LT(timestamp(whole), timestamp(whole + microseconds(1)));
  EXPECT_EQ(now().size() >= 25, true);
}

TEST(Encoding, Base64RoundTripsAndForms) {
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // Standard Base64 would give "+/8=". The URL form replaces both signs and drops the padding.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  for (std::string bytes : {"", "f", "fo", "foo", "\x00\xff\x10"}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    // One decoder reads both forms, so it must accept missing padding.
    EXPECT_EQ(base64_decode(base64url_encode(bytes)), bytes);
  }
  EXPECT_THROW(base64_decode("a$b="), ValidationError);
}

TEST(Encoding, RandomTokensAndIds) {
  std::string token = random_token(32);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(token, random_token(32));
  std::string uuid = random_uuid_hex();
  ASSERT_EQ(uuid.size(), 32u);
  // Without dashes, the version digit of a UUID is at index 12 and the variant at index 16. The
  // variant's top bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ(uuid[12], '4');
  EXPECT_NE(std::string("89ab").find(uuid[16]), std::string::npos);
}

TEST(Digest, Sha256) {
  EXPECT_EQ(vantrel::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  vantrel::Sha256 pieces;
  // Splitting the input must not change the digest.
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex_digest(), vantrel::sha256_hex("abc"));
}

}  // namespace
}  // namespace companion
