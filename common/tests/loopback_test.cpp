// The loopback rule against the table of hosts the document's rule is checked against too.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "nuvolet/common/loopback.hpp"

namespace nuvolet::common {
namespace {

TEST(Loopback, EveryHostOfTheSharedTable) {
  std::ifstream in(NUVOLET_LOOPBACK_TABLE);
  ASSERT_TRUE(in) << NUVOLET_LOOPBACK_TABLE;
  std::stringstream text;
  text << in.rdbuf();
  const auto table = nlohmann::json::parse(text.str());
  ASSERT_GT(table["hosts"].size(), 10u);
  for (const auto& row : table["hosts"]) {
    const std::string host = row[0];
    EXPECT_EQ(is_loopback_host(host), row[1].get<bool>()) << "'" << host << "'";
  }
}

}  // namespace
}  // namespace nuvolet::common
