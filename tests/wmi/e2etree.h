// Shared by the end-to-end process tests: a private Orvane tree with a
// PROCESS section, and programs copied under names of the test's own (so
// parallel tests never match each other's processes).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/children.h"
#include "tests/support/orvaneprocess.h"

struct CProcessRuleText {
  std::string name;
  std::string command;
  int type = 0;
  int triggerCount = 1;
};

// Writes the per-user settings file with these PROCESS rules and signs it
// ("Orvane -sign"), as a save from the settings sheet would. False when the
// signing run failed.
inline bool WriteProcessRules(COrvaneTree& tree, const std::vector<CProcessRuleText>& rules) {
  std::filesystem::create_directories(tree.UserDir());
  std::ofstream ini(tree.UserDir() + "/Settings.ini", std::ios::binary | std::ios::trunc);
  ini << "[GENERAL]\r\nShowTrayIcon=0\r\n[PROCESS]\r\n";
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    ini << "Name" << n << "=" << rules[i].name << "\r\n"
        << "EnterCommand" << n << "=" << rules[i].command << "\r\n"
        << "Option" << n << "=0\r\n"
        << "Type" << n << "=" << rules[i].type << "\r\n"
        << "TriggerCount" << n << "=" << rules[i].triggerCount << "\r\n";
  }
  ini.close();
  return tree.RunToEnd({"-sign"}) == 0;
}

// A copy of `program` named `name` in `dir`.
inline std::string CopyProgram(const std::string& program, const std::string& dir, const std::string& name) {
  const std::string to = dir + "/" + name;
  std::filesystem::copy_file(std::filesystem::canonical(program), to,
                             std::filesystem::copy_options::overwrite_existing);
  return to;
}

// The names of the threads of a process (/proc/PID/task/*/comm).
inline std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}
