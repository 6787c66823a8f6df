#include "lib/http/router/path_clean.h"

#include <gtest/gtest.h>

#include <string>

namespace lib::http {
namespace {

TEST(CleanPathTest, Table) {
  struct Row {
    std::string_view in;
    std::string_view want;
  } rows[] = {
      // The tiny cases: empty, relative, root.
      {"", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {".", "/"},
      {"..", "/"},
      {"./", "/"},
      {"../a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      // Runs of "/" and "." segments.
      {"//health", "/health"},
      {"/a//b", "/a/b"},
      {"/./x", "/x"},
      {"/.", "/"},
      {"/a/./b/", "/a/b/"},
      {"/health/.", "/health"},
      // ".." removes the segment before it and never climbs above the root.
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/../health", "/health"},
      {"/a/b/..", "/a"},
      {"/a/..", "/"},
      {"/health/..", "/"},
      {"/abc/def/../../ghi", "/ghi"},
      {"/a/b/../../..", "/"},
      {"a/../..", "/"},
      // A trailing "/" survives cleaning, except when only the root is left.
      {"/health//", "/health/"},
      {"/health/./", "/health/"},
      {"/a/b/../", "/a/"},
      {"/a/b/../../../", "/"},
      {"/a/", "/a/"},
      // Escapes are plain text: no dot or slash hides in them.
      {"/%2e%2e/health", "/%2e%2e/health"},
      {"/%2E/x", "/%2E/x"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},
      {"/a/%2e%2e/../b", "/a/b"},
      // Dots that are not whole segments are names.
      {"/...", "/..."},
      {"/.a/..b/c.", "/.a/..b/c."},
  };
  std::string scratch;  // reused across rows, as a connection would
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("in=\"") + std::string(row.in) + "\"");
    const std::string_view got = CleanPath(row.in, scratch);
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(IsCleanPath(row.in), row.in == row.want);
    // The result is itself clean: cleaning it again hands it straight back.
    std::string again;
    EXPECT_EQ(CleanPath(got, again).data(), got.data());
  }
}

TEST(CleanPathTest, CleanInputIsReturnedWithoutCopy) {
  for (std::string_view in : {"/", "/health", "/a/b/", "/%2e%2e/health", "/..."}) {
    SCOPED_TRACE(in);
    std::string scratch;
    const std::string_view got = CleanPath(in, scratch);
    EXPECT_EQ(got.data(), in.data());
    EXPECT_EQ(got.size(), in.size());
    EXPECT_EQ(scratch.capacity(), std::string().capacity()) << "scratch was written";
  }
}

TEST(CleanPathTest, ResultIsBuiltInScratch) {
  std::string scratch = "stale contents that are longer than the result";
  const std::string_view got = CleanPath("/x/../y", scratch);
  EXPECT_EQ(got, "/y");
  EXPECT_EQ(got.data(), scratch.data());
}

}  // namespace
}  // namespace lib::http
