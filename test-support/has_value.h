// ASSERT_HAS_VALUE(optional): ends the test, as ASSERT_TRUE does, when
// `optional` holds no value, so that what follows may read the value.
//
// Unlike ASSERT_TRUE(optional.has_value()), whose condition passes through
// GoogleTest's AssertionResult, this is a plain branch on has_value(): the
// flow-sensitive lint (bugprone-unchecked-optional-access) sees it, so a read
// of an optional that was never checked stands out in a test as in the code.
#ifndef VESK_TEST_SUPPORT_HAS_VALUE_H_
#define VESK_TEST_SUPPORT_HAS_VALUE_H_

#include <gtest/gtest.h>

#define ASSERT_HAS_VALUE(optional) \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_    \
  if ((optional).has_value()) {    \
  } else                           \
    GTEST_FAIL() << #optional " holds no value"

#endif  // VESK_TEST_SUPPORT_HAS_VALUE_H_
