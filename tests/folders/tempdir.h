// A temporary directory tree for a test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Makes a uniquely named directory on construction and hands out paths below it as plain strings;
// the static helpers take full paths, so callers join with operator/ first.
class CTempDir {
 public:
  CTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-folders-XXXXXX").string();
    // Replaces the X's inside tmpl itself, so tmpl then holds the real name.
    char* p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    m_path = tmpl;
  }
  ~CTempDir() {
    std::error_code ec;
    // A test may have taken away the root's permissions, which would stop remove_all from listing
    // or emptying it.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

  static void Write(const std::string& path, const std::string& text = "x") {
    // Appends: two default calls on a new path leave "xx".
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }
  static void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

 private:
  std::string m_path;
};
