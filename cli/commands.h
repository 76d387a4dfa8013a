// The commands: the one table of them (command_line.cpp: name, the
// function that runs it, usage and help), each command's function in a
// file of its own (update.cpp, identify.cpp ...), and the exit statuses.
#pragma once

#include <span>
#include <string>

#include "options.h"

namespace vizor::cli {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct CommandInfo {
    Command command;
    const char* name;
    int (*run)(const Options& options);  // nullptr for help, which the dispatcher answers
    unsigned bit;
    const char* usage;
    const char* help;
};

// Every command, in the order the usage lists them.
std::span<const CommandInfo> CommandTable();
const CommandInfo* FindCommand(const std::string& name);
const CommandInfo* InfoOf(Command command);

int Update(const Options& options);       // update.cpp
int Identify(const Options& options);     // identify.cpp
int Recover(const Options& options);      // recover.cpp
int ShowHistory(const Options& options);  // history.cpp
int Check(const Options& options);        // check.cpp
int Ports(const Options& options);        // ports.cpp

}  // namespace vizor::cli
