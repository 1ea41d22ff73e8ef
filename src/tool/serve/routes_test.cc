/*
 * Checks route_takes over a table of route, path and expected answer. Each row asks about one
 * route alone, so "/@status" is taken by both kKeyRoute and kAdminRoute.
 */
#include "tool/serve/routes.h"

#include <gtest/gtest.h>

#include <string>

namespace kavex::tool {
namespace {

TEST(RouteTakesTest, PathsByRoute) {
  const struct {
    std::string_view route;
    // Owns its bytes so that a row can give an explicit length: std::string("/a\0b", 4) keeps the
    // NUL and the "b", where a plain literal would end at "/a".
    std::string path;
    bool taken;
  } cases[] = {
      {kKeyRoute, "/a/b", true},
      {kKeyRoute, "/", true},
      {kKeyRoute, "/@status", true},  // the admin routes come first in the table
      {kKeyRoute, std::string("/a\0b", 4), true},
      {kKeyRoute, "a", false},
      {kKeyRoute, "", false},
      {kKeyRoute, "/a\nb", false},  // a line break is no key's path
      {kKeyRoute, "/a\r", false},
      {kAdminRoute, "/@status", true},
      {kAdminRoute, "/@health", true},
      {kAdminRoute, "/@list", true},
      {kAdminRoute, "/@export", true},
      {kAdminRoute, "/@metrics", true},
      {kAdminRoute, "/@import", false},
      {kAdminRoute, "/@checkpoint", false},
      {kAdminRoute, "/@statusx", false},
      {kAdminRoute, "/@...", false},
      {"/@import", "/@import", true},
      {"/@import", "/@import/", false},
      {"/@import", "/@IMPORT", false},
      {"/", "/", true},
      {"/", "/a", false},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one EXPECT_EQ.
    SCOPED_TRACE(std::string(c.route) + " " + c.path);
    EXPECT_EQ(route_takes(c.route, c.path), c.taken);
  }
}

}  // namespace
}  // namespace kavex::tool
