// Reader: which files load and which are rejected, and with what error.
#include <gtest/gtest.h>

#include "l2d/core.hpp"
#include "test_support.hpp"

namespace l2d::test {
namespace {

TEST(MocReader, RejectsNewerFormatVersion) {
  auto bytes = sample_moc("Ren");
  if (!bytes) GTEST_SKIP() << "sample Ren missing";
  ASSERT_EQ(Moc::peek_version(bytes->data(), bytes->size()), 6u);
  std::string err;
  EXPECT_EQ(Moc::load(bytes->data(), bytes->size(), &err), nullptr);
  EXPECT_NE(err.find("unsupported moc3 version 6"), std::string::npos) << err;
  EXPECT_FALSE(Moc::check_consistency(bytes->data(), bytes->size()));
}

}  // namespace
}  // namespace l2d::test
