// Common entry of every test program: a fixed "C" locale unless a test sets
// its own. PELLIX_TEST_APP says what Qt the program's layer needs: 0 none,
// 1 a QCoreApplication (an event loop for sockets and timers), 2 a
// QApplication (offscreen) for widgets.
#include <gtest/gtest.h>

#if PELLIX_TEST_APP == 2
#include <QApplication>
#elif PELLIX_TEST_APP == 1
#include <QCoreApplication>
#endif

#include <clocale>
#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::setlocale(LC_ALL, "C");
#if PELLIX_TEST_APP == 2
    QApplication app(argc, argv);
#elif PELLIX_TEST_APP == 1
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
