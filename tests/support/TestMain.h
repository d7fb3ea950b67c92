#pragma once

#include "TestEnvironment.h"

#include <QApplication>
#include <QTest>

// Like QTEST_MAIN, but sets up the private test folders before Qt starts.
#define ZX_TEST_MAIN(TestClass)                                  \
    int main(int argc, char** argv)                              \
    {                                                            \
        TestEnvironment::setUp();                                \
        QApplication app(argc, argv);                            \
        app.setApplicationName(QStringLiteral("Zephraxis"));     \
        TestClass tc;                                            \
        QTEST_SET_MAIN_SOURCE_PATH                               \
        return QTest::qExec(&tc, argc, argv);                    \
    }
