#include "lib/http/router/url_path.h"

#include <gtest/gtest.h>

#include <string>

namespace lib::http {
namespace {

TEST(SplitTargetTest, Table) {
  struct Row {
    std::string_view target;
    std::string_view path;
    std::string_view query;
  } rows[] = {
      {"/health", "/health", ""},
      {"/health?verbose=1", "/health", "verbose=1"},
      {"/health?", "/health", ""},  // a bare "?" leaves no query
      {"/a?b?c", "/a", "b?c"},      // only the first "?" splits
      {"/x?http://a/b", "/x", "http://a/b"},
      {"//health", "//health", ""},  // origin form: no authority here
      // Absolute form: the path follows the authority; the host plays no part.
      {"http://example.com/health?x", "/health", "x"},
      {"HTTP://h:80/a/b", "/a/b", ""},
      {"http:///x", "/x", ""},
      {"http://h//health", "//health", ""},
      {"http://example.com", "", ""},
      {"http://example.com?x=1", "", "x=1"},
      {"http://example.com?", "", ""},
      // Neither origin nor absolute form: no path at all.
      {"host:443", "", ""},
      {"example.com:443", "", ""},
      {"foo:bar", "", ""},
      {"foo:bar/baz", "", ""},
      {"1http://h/x", "", ""},  // a scheme begins with a letter
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("target=\"") + std::string(row.target) + "\"");
    const TargetParts parts = SplitTarget(row.target);
    EXPECT_EQ(parts.path, row.path);
    EXPECT_EQ(parts.rawQuery, row.query);
  }
}

TEST(EncodedPathTest, Table) {
  struct Row {
    std::string_view in;
    std::string_view want;
    bool asReceived;
  } rows[] = {
      {"", "", true},
      {"/health", "/health", true},
      {"/%68ealth", "/%68ealth", true},  // valid escapes stay, digits' case too
      {"/a%2fb%2F", "/a%2fb%2F", true},
      {"/-._~!$&'()*+,;=:@[]/", "/-._~!$&'()*+,;=:@[]/", true},
      {"/%2e%2e/health", "/%2e%2e/health", true},
      // Any other byte makes the whole path decoded and encoded afresh.
      {"/caf\xc3\xa9", "/caf%C3%A9", false},
      {"/a|b", "/a%7Cb", false},
      {"/a#b", "/a%23b", false},
      {"/a b", "/a%20b", false},
      {"/%41|", "/A%7C", false},  // an escaped letter comes back as the letter
      {"/%7c|", "/%7C%7C", false},
      {"/[x]{y}", "/%5Bx%5D%7By%7D", false},  // "[" "]" are kept only as received
      {"/!'()*^", "/%21%27%28%29%2A%5E", false},
      {"/$&+,:;=@-._~|", "/$&+,:;=@-._~%7C", false},
      // Decoding first means escaped dots and slashes become real ones.
      {"/%2e%2e/x|", "/../x%7C", false},
      {"/a%2F|", "/a/%7C", false},
      // A "%" that begins no escape stands for itself.
      {"/%zz", "/%25zz", false},
      {"/a%", "/a%25", false},
      {"/a%4", "/a%254", false},
      {"/%%41", "/%25A", false},
  };
  std::string scratch;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("in=\"") + std::string(row.in) + "\"");
    EXPECT_EQ(IsValidEncodedPath(row.in), row.asReceived);
    const std::string_view got = EncodedPath(row.in, scratch);
    EXPECT_EQ(got, row.want);
    if (row.asReceived) {
      EXPECT_EQ(got.data(), row.in.data()) << "copied a path usable as received";
    } else {
      EXPECT_TRUE(IsValidEncodedPath(got)) << "fresh encoding must be usable as received";
    }
  }
}

TEST(SegmentEqualsTest, Table) {
  struct Row {
    std::string_view segment;
    std::string_view decoded;
    bool equal;
  } rows[] = {
      {"health", "health", true},
      {"%68ealth", "health", true},
      {"%68%65%61%6C%74%68", "health", true},
      {"%68EALTH", "health", false},
      {"Health", "health", false},
      {"health%2F", "health/", true},
      {"health%2F", "health", false},
      {"a+b", "a+b", true},  // "+" is not a space in a path
      {"a+b", "a b", false},
      {"a%20b", "a b", true},
      {"healthz", "health", false},
      {"healt", "health", false},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      // An undecodable escape makes the whole segment compare as it stands.
      {"%zz", "%zz", true},
      {"%zz%41", "%zzA", false},
      {"%zz%41", "%zz%41", true},
      {"%", "%", true},
      {"a%4", "a%4", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.segment) + " vs " + std::string(row.decoded));
    EXPECT_EQ(SegmentEquals(row.segment, row.decoded), row.equal);
  }
}

TEST(DecodeSegmentTest, AgreesWithSegmentEquals) {
  for (std::string_view segment : {"health", "%68ealth", "a%2Fb", "a+b", "%zz", "a%4", "%C3%A9"}) {
    SCOPED_TRACE(segment);
    EXPECT_TRUE(SegmentEquals(segment, DecodeSegment(segment)));
  }
  EXPECT_EQ(DecodeSegment("a%2Fb"), "a/b");
  EXPECT_EQ(DecodeSegment("%zz%41"), "%zz%41");
}

}  // namespace
}  // namespace lib::http
