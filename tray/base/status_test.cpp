/*
 * Checks that errors keep their kind and message through Status and Result, and that a success
 * can't pose as an error or the reverse. The death tests cover the one misuse that ends the
 * program.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kb {
namespace {

TEST(Status, AnErrorKeepsItsKindAndMessage) {
  const struct {
    Status status;
    StatusCode code;
  } cases[] = {
      {Status::Error("plain"), StatusCode::unknown},
      {Status::Error(StatusCode::not_found, "plain"), StatusCode::not_found},
      {Status::Error(StatusCode::deadline_exceeded, "plain"), StatusCode::deadline_exceeded},
      {Status::Error(StatusCode::ok, "plain"), StatusCode::unknown},  // an error is never ok
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(statusCodeName(c.code));
    EXPECT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.message(), "plain");
  }
  EXPECT_TRUE(Status::Ok().ok());
  EXPECT_EQ(Status::Ok().code(), StatusCode::ok);
}

TEST(Result, CarriesTheErrorsKind) {
  const Result<int> failed = Status::Error(StatusCode::already_exists, "taken");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.code(), StatusCode::already_exists);
  EXPECT_EQ(failed.message(), "taken");

  // A successful Status carries no value, so the Result must still be failed, and with a kind that
  // is not ok.
  const Result<int> fromSuccess = Status::Ok();
  EXPECT_FALSE(fromSuccess.ok());
  EXPECT_EQ(fromSuccess.code(), StatusCode::internal);
  EXPECT_EQ(fromSuccess.message(), "internal error: Result made from a success");
}

#if GTEST_HAS_DEATH_TEST
TEST(ResultDeathTest, TheValueOfAFailedResultEndsTheProgram) {
  Result<std::string> failed = Status::Error("no such file");
  // The const reference reaches the const overload of value(), which has its own check.
  const Result<std::string>& constFailed = failed;
  const char* expected = "internal error: value of a failed Result: no such file";
  EXPECT_DEATH((void)failed.value(), expected);
  EXPECT_DEATH((void)constFailed.value(), expected);
  // Each death statement runs in a child process, so this move leaves the parent's object intact
  // for the lines below.
  EXPECT_DEATH((void)std::move(failed).value(), expected);
  EXPECT_DEATH((void)*failed, expected);
  EXPECT_DEATH((void)failed->size(), expected);
}
#endif

}  // namespace
}  // namespace kb
