// Every listed test of an adapter run by its id after a plain
// VrexInitializeAdapter: none answers "Not Implemented" (a listed test whose
// slot the open left empty). The tests run on the emulated adapter as it comes,
// with the stop flag raised at the first progress callback: what matters is
// that each one ran, not its verdict.
#pragma once

#include <cstdint>
#include <string>

struct VrexListedKind {
  const char *Name;
  std::string Line;         // the adapter's function line
  uint32_t Flags;           // the open's flags
  std::string Machine = ""; // keys of the machine line
};

// Opens the kind's adapter and runs each test it lists; fails the current test
// on a listed test that answers Not Implemented.
void RunEveryListedTest(const VrexListedKind &kind);
