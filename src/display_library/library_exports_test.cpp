/*
 * Checks that StatusWithoutExceptions turns a thrown exception into the given failure and passes
 * returned statuses through.
 */
#include "display_library/library_exports.h"

#include <gtest/gtest.h>

#include <new>

namespace {

std::int32_t Exhausted() { throw std::bad_alloc(); }

TEST(LibraryExports, AnExceptionIsTheGivenFailureAndAnAnswerPassesUnchanged) {
  EXPECT_EQ(StatusWithoutExceptions(-1, Exhausted), -1);
  // -4 differs from the failure value, so it proves the answer is passed through, not substituted.
  EXPECT_EQ(StatusWithoutExceptions(-1, [] { return std::int32_t{-4}; }), -4);
  EXPECT_EQ(StatusWithoutExceptions(-1, [] { return std::int32_t{0}; }), 0);
}

}  // namespace
