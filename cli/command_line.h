// The command line: the same engine as the window, for benches and
// production lines, with no display and no Qt at all.
//
//   vizor update PORT [PORT...] [--language L] [--data DIR] [--json]
//   vizor identify PORT [--language L] [--data DIR] [--json]
//   vizor check IMAGE [IMAGE...]
//   vizor ports
//   vizor --help | --version
#pragma once

namespace vizor::cli {

// True when the arguments ask for the command line rather than the window.
bool IsCommandLine(int argc, char** argv);

// Runs the command; returns the exit status.
int Run(int argc, char** argv);

}  // namespace vizor::cli
