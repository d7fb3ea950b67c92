#pragma once

#include <QTest>

// QTRY_* without a timeout wait 5 s, which a loaded machine (a window mapped,
// a page loaded, a daemon started while other tests build) can pass. They
// wait on a condition and return as soon as it holds, so a generous bound
// costs nothing when the code is right. Every test source has this before any
// of its own includes: the test programs' precompiled header ends with it,
// and without precompiled headers it is included on the command line.
#define ZX_TRY_TIMEOUT_MS 60000

// The same holds for the bounds tests name themselves (10 s for an answer,
// 20 s for a page): a sanitized build on two busy cores has needed more than
// twice those. Every QTRY_* waits at least ZX_TRY_TIMEOUT_MS; a longer bound
// a test names stays. This is Qt's own QTRY_IMPL with the bound raised.
#undef QTRY_IMPL
#define QTRY_IMPL(expr, timeout) \
    const int qt_test_timeoutValue = (timeout) < ZX_TRY_TIMEOUT_MS ? ZX_TRY_TIMEOUT_MS : (timeout); \
    const int qt_test_step = 50; \
    { QTRY_LOOP_IMPL(expr, qt_test_timeoutValue, qt_test_step) } \
    QTRY_TIMEOUT_DEBUG_IMPL(expr, qt_test_timeoutValue, qt_test_step)

#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, ZX_TRY_TIMEOUT_MS)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, ZX_TRY_TIMEOUT_MS)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, ZX_TRY_TIMEOUT_MS)
#undef QTRY_COMPARE_EQ
#define QTRY_COMPARE_EQ(left, right) QTRY_COMPARE_EQ_WITH_TIMEOUT(left, right, ZX_TRY_TIMEOUT_MS)
#undef QTRY_COMPARE_NE
#define QTRY_COMPARE_NE(left, right) QTRY_COMPARE_NE_WITH_TIMEOUT(left, right, ZX_TRY_TIMEOUT_MS)
#undef QTRY_COMPARE_LT
#define QTRY_COMPARE_LT(left, right) QTRY_COMPARE_LT_WITH_TIMEOUT(left, right, ZX_TRY_TIMEOUT_MS)
#undef QTRY_COMPARE_LE
#define QTRY_COMPARE_LE(left, right) QTRY_COMPARE_LE_WITH_TIMEOUT(left, right, ZX_TRY_TIMEOUT_MS)
#undef QTRY_COMPARE_GT
#define QTRY_COMPARE_GT(left, right) QTRY_COMPARE_GT_WITH_TIMEOUT(left, right, ZX_TRY_TIMEOUT_MS)
#undef QTRY_COMPARE_GE
#define QTRY_COMPARE_GE(left, right) QTRY_COMPARE_GE_WITH_TIMEOUT(left, right, ZX_TRY_TIMEOUT_MS)
