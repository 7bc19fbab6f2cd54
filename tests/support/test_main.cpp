// The test program's entry. It runs the tests, stops the private desktop if a test started
// it, and ends the process without static destructors. Threads of the code under test that
// live until the process ends (the clipboard's restore watch, the accessibility probe's
// worker, an X connection opened ahead for the next stop) may still be running then; with
// static destructors running beside them, a process whose tests had all passed could crash
// on its way out. The program itself ends the same way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "desktop/session.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  quilnex::testing::DesktopSession::stop_started();
  std::fflush(nullptr);
  _exit(result);
}
