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

// The first thing a run does, window or command: any of standard input,
// output and error that was closed (`vizor update COM1 >&-`) is opened on
// /dev/null. Otherwise the next file opened (a serial port, an image, the
// update log or history) would take its number, and what is written to
// that stream would land in it.
void OpenClosedStandardDescriptors();

// True when the arguments ask for the command line rather than the window.
bool IsCommandLine(int argc, char** argv);

// Runs the command; returns the exit status.
int Run(int argc, char** argv);

}  // namespace vizor::cli
