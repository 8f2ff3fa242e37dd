#pragma once
// Process entry: everything `main` does lives here, so that `main.cpp` only
// calls in and the steps can be tested.

namespace kelvane::app {

/// Runs the program with the process's arguments; returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace kelvane::app
