#pragma once

#include "Platform/WebHost.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QTest>

// Like QTEST_MAIN, but sets up the private test folders and the web
// engine's scheme and environment before Qt starts.
#define ZX_TEST_MAIN(TestClass)                                  \
    int main(int argc, char** argv)                              \
    {                                                            \
        TestEnvironment::setUp();                                \
        WebHost::prepareProcess(argc, argv);                     \
        QApplication app(argc, argv);                            \
        app.setApplicationName(QStringLiteral("Zephraxis"));     \
        TestClass tc;                                            \
        QTEST_SET_MAIN_SOURCE_PATH                               \
        return QTest::qExec(&tc, argc, argv);                    \
    }
