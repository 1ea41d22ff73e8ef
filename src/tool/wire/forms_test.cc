/*
 * Runs tables of inputs through the parsers and renderers and compares the results in full, error
 * messages included. Where a form goes both ways, the output of one function is fed to its
 * counterpart, so a change to either has to keep the pair in step. The tests share no state and
 * can run in any order. Results that depend on a clock use a fixed time of 42, except where the
 * system clock itself is under test. SCOPED_TRACE in each loop names the row that failed.
 */
#include "tool/wire/forms.h"

#include <gtest/gtest.h>

namespace kavex::tool {
namespace {

TEST(ParseTimestamp, AcceptsTimeSlashHexId) {
  struct Case {
    std::string text;
    uint64_t time;
    std::string id_hex;
  };
  // The rows cover the ends of both ranges: time 0 with the smallest ID, and 2^64 - 1 with an ID
  // of 32 digits (128 bits). Hex digits are read in either case but come back in lower case.
  const std::vector<Case> cases = {
      {"0/1", 0, "1"},
      {"6442450944/2a", 6442450944, "2a"},
      {"18446744073709551615/FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 18446744073709551615u,
       "ffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ts = parse_timestamp(c.text);
    // ASSERT rather than EXPECT: it leaves the test before ts-> reads a value that a failed parse
    // does not hold.
    ASSERT_TRUE(ts.ok()) << ts.error().to_string();
    EXPECT_EQ(ts->time.as_u64(), c.time);
    EXPECT_EQ(ts->id.to_hex(), c.id_hex);
  }
}

TEST(ParseTimestamp, RejectsMalformedText) {
  // Among the near misses, 18446744073709551616 is 2^64, one past the largest time, and the long
  // ID has 33 digits. 1970-01-01T00:30:00+01:00 looks valid but is 23:30 on the previous day in
  // UTC, so before the epoch; 2106-02-07T06:28:16Z is second 2^32, which no longer fits the upper
  // 32 bits.
  for (std::string text :
       {"", "12", "12/", "/1", "12/0", "-1/1", "1.5/1", "18446744073709551616/1", "1/xyz", "1/1/1",
        "1/123456789012345678901234567890123", "now/", "now/0", "Now", "now/1/1",
        // RFC 3339 forms that are not quite right, or out of the 64-bit time's range.
        "2026-12-20", "2026-12-20T11:13:40", "2026-12-20 11:13:40Z", "2026-12-20T11:13Z", "2026-13-01T00:00:00Z",
        "2026-02-29T00:00:00Z", "2026-12-20T24:00:00Z", "2026-12-20T11:60:00Z", "2026-12-20T11:13:60Z",
        "2026-12-20T11:13:40.Z", "2026-12-20T11:13:40.1234567891Z", "2026-12-20T11:13:40+0100",
        "2026-12-20T11:13:40+24:00", "2026-12-20T11:13:40Zjunk", "1969-12-31T23:59:59Z",
        "1970-01-01T00:30:00+01:00", "2106-02-07T06:28:16Z", "2026-12-20T11:13:40Z/0", "2026-12-20T11:13:40Z/x"}) {
    SCOPED_TRACE(text);
    auto ts = parse_timestamp(text, NTP64(42));
    ASSERT_FALSE(ts.ok());
    // The expected syntax is spelled out instead of taken from kTimestampSyntax, so rewording that
    // constant fails here until this text is changed too.
    EXPECT_EQ(ts.error().message(), "Invalid timestamp \"" + text +
                                        "\": expected TIME/ID (TIME a decimal 64-bit time, ID a non-zero "
                                        "hexadecimal source identifier of at most 32 digits), `now` or an RFC 3339 "
                                        "time such as 2026-12-20T11:13:40.5Z, the last two optionally followed by /ID");
  }
}

TEST(ParseTimestamp, AcceptsNowAndRfc3339Times) {
  // Must be 64 bits wide: the time holds whole seconds in its upper 32 bits and the fraction, in
  // units of 1/2^32 s, in the lower 32, so the rows shift this left by 32.
  constexpr uint64_t k2026 = 1797765220;  // 2026-12-20T11:13:40Z in seconds since the epoch
  struct Case {
    std::string text;
    uint64_t time;
    std::string id_hex;
  };
  // A parsed fraction is truncated to whole units and then one unit is added. One nanosecond is
  // 4.29 units, giving 4 + 1 = 5; .999999999 gives 4294967291 + 1 = 4294967292, which still does
  // not carry into the seconds. The rows with offsets +01:00 and -00:30 name the same instant as
  // 11:13:40.5Z and so expect the same time.
  const std::vector<Case> cases = {
      {"now", 42, "1"},
      {"now/2a", 42, "2a"},
      {"1970-01-01T00:00:00Z", 1, "1"},  // from a duration: one unit past the exact fraction
      {"2026-12-20T11:13:40Z", k2026 << 32 | 1, "1"},
      {"2026-12-20t11:13:40z/ff", k2026 << 32 | 1, "ff"},
      {"2026-12-20T11:13:40.5Z", k2026 << 32 | (uint64_t{1} << 31 | 1), "1"},
      {"2026-12-20T12:13:40.5+01:00", k2026 << 32 | (uint64_t{1} << 31 | 1), "1"},
      {"2026-12-20T10:43:40.5-00:30", k2026 << 32 | (uint64_t{1} << 31 | 1), "1"},
      {"2026-12-20T11:13:40.000000001Z", k2026 << 32 | 5, "1"},
      {"2024-02-29T00:00:00Z", uint64_t{1709164800} << 32 | 1, "1"},
      {"2106-02-07T06:28:15.999999999Z", uint64_t{UINT32_MAX} << 32 | 4294967292u, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ts = parse_timestamp(c.text, NTP64(42));
    ASSERT_TRUE(ts.ok()) << ts.error().to_string();
    EXPECT_EQ(ts->time.as_u64(), c.time);
    EXPECT_EQ(ts->id.to_hex(), c.id_hex);
  }
  // Without a given clock, `now` is the system clock's.
  const uint64_t before = NTP64::now()->as_u64();
  // Bracketed by two readings of the system clock, since the exact value cannot be known; equal
  // readings pass.
  const uint64_t now = parse_timestamp("now").value().time.as_u64();
  EXPECT_LE(before, now);
  EXPECT_LE(now, NTP64::now()->as_u64());
}

TEST(TimestampToJson, CarriesTheExactTimeTheIdAndTheUtcForm) {
  struct Case {
    uint64_t time;
    std::string utc;
  };
  // The fraction is cut, not rounded: 100 units are 23.28 ns and print as 23, and the largest time
  // prints as .999999999 instead of moving on to the next second.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {100, "1970-01-01T00:00:00.000000023Z"},
      {uint64_t{1797765220} << 32 | (uint64_t{1} << 31 | 1), "2026-12-20T11:13:40.500000000Z"},
      {uint64_t{1709164800} << 32, "2024-02-29T00:00:00.000000000Z"},
      {UINT64_MAX, "2106-02-07T06:28:15.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    const Timestamp ts{NTP64(c.time), *ID::try_from(0x2a)};
    EXPECT_EQ(timestamp_to_json(ts), nlohmann::json({{"time", c.time}, {"id", "2a"}, {"utc", c.utc}}));
    // The text form parses back to the same time, to the nanosecond.
    const Timestamp back = parse_timestamp(c.utc + "/2a").value();
    // Compares texts, not times, because the text drops what lies below a nanosecond: time 100
    // prints as 23 ns, which parses to 98 + 1 = 99. The added unit is what makes this hold, as 98
    // units would print as 22 ns.
    EXPECT_EQ(ntp64_to_rfc3339(back.time), c.utc);
    EXPECT_EQ(back.id, ts.id);
    // The JSON form, unlike the text, gives back the exact time, so here the timestamps themselves
    // must be equal.
    EXPECT_EQ(timestamp_from_json(timestamp_to_json(ts)).value(), ts);
  }
}

TEST(ParseKnownEncoding, AcceptsCodesAndMimeNames) {
  EXPECT_EQ(parse_known_encoding("0").value(), KnownEncoding::Empty);
  EXPECT_EQ(parse_known_encoding("20").value(), KnownEncoding::ImageGif);
  // Starts at 1: code 0 is accepted by its number above, while the empty text is among the
  // rejected ones below.
  for (uint8_t code = 1; code <= kKnownEncodingMax; ++code) {
    const auto known = static_cast<KnownEncoding>(code);
    const std::string mime(known_encoding_mime(known));
    SCOPED_TRACE(mime);
    EXPECT_EQ(parse_known_encoding(mime).value(), known);
  }
  for (std::string bad : {"21", "", "text/unknown", "-1", "5x"}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_known_encoding(bad);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(),
              "Unknown encoding \"" + bad + "\": expected a code from 0 to 20 or a known MIME type");
  }
}

TEST(ContentType, MapsToEncodingAndBack) {
  struct Case {
    std::string content_type;
    KnownEncoding prefix;
    std::string suffix;
  };
  // Blanks before the ";" are dropped, so "text/plain ;x" yields the suffix ";x". An unknown type
  // is kept whole in the suffix under code 0, so nothing of it is lost.
  const std::vector<Case> cases = {
      {"application/json", KnownEncoding::AppJson, ""},
      {"text/plain;charset=utf-8", KnownEncoding::TextPlain, ";charset=utf-8"},
      {"text/plain ;x", KnownEncoding::TextPlain, ";x"},
      {"application/x-custom", KnownEncoding::Empty, "application/x-custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    const Encoding e = encoding_from_content_type(c.content_type);
    EXPECT_EQ(e.prefix, c.prefix);
    EXPECT_EQ(e.suffix, c.suffix);
  }
  EXPECT_EQ(content_type_of(Encoding{KnownEncoding::TextPlain, ";charset=utf-8"}), "text/plain;charset=utf-8");
}

TEST(Base64, RoundTripsAndMatchesKnownVectors) {
  // The last vector needs its explicit length because of the zero byte inside; its encoding uses
  // both "/" and "+", the two symbols that differ in the URL-safe alphabet.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded).value(), plain);
  }
  // In order: a length that is not a multiple of 4, a single symbol (6 bits, less than a byte), a
  // character outside the alphabet, and padding in front.
  for (std::string bad : {"Zg=", "Z===", "Zm9v!A==", "=Zg="}) {
    SCOPED_TRACE(bad);
    auto decoded = base64_decode(bad);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), "Invalid base64 text");
  }
}

TEST(Hex, RoundTripsAndRejectsBadDigits) {
  EXPECT_EQ(hex_encode(std::string("\x00\x2a\xff", 3)), "002aff");
  EXPECT_EQ(hex_decode("002AfF").value(), std::string("\x00\x2a\xff", 3));
  for (std::string bad : {"0", "0g", "abc"}) {
    SCOPED_TRACE(bad);
    auto decoded = hex_decode(bad);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), "Invalid hexadecimal text \"" + bad + "\"");
  }
}

TEST(SampleToJson, RendersTextAndAddsBase64ForInvalidUtf8) {
  const auto ts = Timestamp{NTP64(42), *ID::try_from(0xab)};
  Sample text{KeyExpr(OwnedKeyExpr::try_from(std::string_view("a/b")).value()),
              Value{KBuf(std::string("héllo")), Encoding{KnownEncoding::TextPlain, ";x"}}, SampleKind::Put, ts,
              SourceInfo::empty()};
  // Comparing whole objects also proves that valid UTF-8 adds no "value_base64" member.
  EXPECT_EQ(sample_to_json(text), nlohmann::json::parse(R"({"key": "a/b", "value": "héllo",
      "encoding": {"prefix": 3, "mime": "text/plain", "suffix": ";x"},
      "timestamp": {"time": 42, "id": "ab", "utc": "1970-01-01T00:00:00.000000009Z"}})"));

  Sample binary = text;
  binary.value.payload = KBuf(std::string("a\xff", 2));
  const auto json = sample_to_json(binary);
  // The lone 0xFF becomes U+FFFD, whose UTF-8 form is EF BF BD, so only "value_base64" still holds
  // the original bytes 61 FF.
  EXPECT_EQ(json["value"], "a\xEF\xBF\xBD");
  EXPECT_EQ(json["value_base64"], "Yf8=");
}

// sample_json_text has to match the text made through the JSON value byte for byte, member order
// and escapes included. A change to either rendering needs the same change in the other.
TEST(SampleToJson, TextWrittenDirectlyIsTheJsonValuesText) {
  const OwnedKeyExpr key = OwnedKeyExpr::try_from(std::string_view("a/b")).value();
  const auto sample = [&key](std::string payload, Encoding encoding, std::optional<Timestamp> ts) {
    return Sample{KeyExpr(key), Value{KBuf(std::move(payload)), std::move(encoding)}, SampleKind::Put, ts,
                  SourceInfo::empty()};
  };
  const Timestamp ts{NTP64((uint64_t{1797765220} << 32) | 12345), *ID::try_from(u128{0xab} << 100)};
  // Payloads chosen for where two writers could differ: JSON escapes and control characters,
  // U+2028 and a four-byte character, a zero byte, and malformed UTF-8 (a cut-off sequence, an
  // overlong form, a surrogate). Suffixes get quotes and a bad byte too, and one sample has no
  // timestamp.
  const std::vector<Sample> cases = {
      sample("plain", Encoding{KnownEncoding::TextPlain, ""}, ts),
      sample("", Encoding{}, std::nullopt),
      sample("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f end", Encoding{KnownEncoding::AppJson, ";\"x\"\n"}, ts),
      sample("h\xc3\xa9llo \xf0\x9f\x99\x82 \xe2\x80\xa8", Encoding{KnownEncoding::ImageGif, "\xc3\xa9"}, ts),
      sample(std::string("a\0b\xff", 4), Encoding{KnownEncoding::AppOctetStream, ""}, ts),
      sample("\xe2\x82 \xc0\xaf \xed\xa0\x80", Encoding{KnownEncoding::TextPlain, "\xff;s"}, ts),
      sample("x", Encoding{KnownEncoding::AppXml, "s"}, Timestamp{NTP64(UINT64_MAX), *ID::try_from(1)}),
  };
  for (const Sample& c : cases) {
    const std::string expected = json_text(sample_to_json(c));
    SCOPED_TRACE(expected);
    EXPECT_EQ(sample_json_text(c), expected);
  }
  // Built by hand because the lambda above always uses the key a/b; this one brings wildcard
  // characters into the key.
  const OwnedKeyExpr wild = OwnedKeyExpr::try_from(std::string_view("a/**/$*x")).value();
  const Sample wild_key{KeyExpr(wild), Value{KBuf(std::string("v")), Encoding{}}, SampleKind::Put, ts,
                        SourceInfo::empty()};
  EXPECT_EQ(sample_json_text(wild_key), json_text(sample_to_json(wild_key)));
}

TEST(JsonForms, EncodingAndTimestampReadBack) {
  const Encoding e{KnownEncoding::AppXml, "s"};
  EXPECT_EQ(encoding_from_json(encoding_to_json(e)).value(), e);
  const Timestamp ts{NTP64(99), *ID::try_from(u128{1} << 100)};
  EXPECT_EQ(timestamp_from_json(timestamp_to_json(ts)).value(), ts);
  // 21 is one past the highest code. The messages quote the JSON compactly with its keys sorted,
  // as nlohmann::json stores them, so "id" comes before "time" below although it is given second.
  EXPECT_EQ(encoding_from_json(nlohmann::json{{"prefix", 21}}).error().message(), "Invalid encoding {\"prefix\":21}");
  EXPECT_EQ(timestamp_from_json(nlohmann::json{{"time", 1}, {"id", "0"}}).error().message(),
            "Invalid timestamp {\"id\":\"0\",\"time\":1}");
}

}  // namespace
}  // namespace kavex::tool
