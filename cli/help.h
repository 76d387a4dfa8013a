// The help's words: the usage, the whole help and each command's, made
// from the tables of commands and options.
#pragma once

#include <string>

#include "commands.h"

namespace vizor::cli {

std::string Usage();
std::string GeneralHelp();
std::string CommandHelp(const CommandInfo& info);

}  // namespace vizor::cli
