#include <gtest/gtest.h>

#include "pkg/response/response.hpp"

namespace {

TEST(Envelope, Shapes) {
  EXPECT_EQ(response::Error("Store ID required"),
            R"({"success":false,"error":{"code":"","message":"Store ID required"}})");
  EXPECT_EQ(
      response::Error("Invalid request body", "EOF"),
      R"({"success":false,"error":{"code":"","message":"Invalid request body","details":"EOF"}})");
  EXPECT_EQ(
      response::Error("<b>&", "a<b"),
      R"({"success":false,"error":{"code":"","message":"\u003cb\u003e\u0026","details":"a\u003cb"}})");
  EXPECT_EQ(response::Success(R"({"message":"ok"})"),
            R"({"success":true,"data":{"message":"ok"}})");
  EXPECT_EQ(response::Success("null"), R"({"success":true,"data":null})");
}

}  // namespace
