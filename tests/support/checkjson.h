// Test support for "Orvane -check --json": the document validated against
// docs/check.schema.json by python3-jsonschema (a validator that is not
// ours), and read back with Qt's JSON parser for its values.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <string>

#include "tests/support/testfiles.h"

// "" when the document is strict JSON that the schema accepts; otherwise
// the validator's reasons.
inline std::string CheckJsonSchemaProblems(const std::string& json) {
  char path[] = "/tmp/orvane-checkjson-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "no temporary file";
  close(fd);
  WriteFileBytes(path, json);
  int errPipe[2];
  if (pipe(errPipe) != 0) return "no pipe";
  const std::string script = ORVANE_SOURCE_DIR "/tests/support/validate-json";
  const std::string schema = ORVANE_SOURCE_DIR "/docs/check.schema.json";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(errPipe[1], 2);
    close(errPipe[0]);
    execl("/usr/bin/python3", "python3", script.c_str(), schema.c_str(), path, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(errPipe[1]);
  std::string reasons;
  char buf[4096];
  for (ssize_t n; (n = read(errPipe[0], buf, sizeof buf)) > 0;) reasons.append(buf, static_cast<size_t>(n));
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(path);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return reasons.empty() ? "the validator failed (status " + std::to_string(status) + ")" : reasons;
}

inline QJsonObject ParseCheckJson(const std::string& json) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

// The finding of that level at that line whose text holds `part`.
inline bool HasFinding(const QJsonObject& file, const char* level, int line, const std::string& part) {
  for (const QJsonValue& v : file["findings"].toArray()) {
    const QJsonObject f = v.toObject();
    if (f["level"].toString() == QLatin1String(level) && f["line"].toInt() == line &&
        f["file"].toString() == file["path"].toString() &&
        f["text"].toString().contains(QString::fromStdString(part)))
      return true;
  }
  return false;
}

inline int RuleCount(const QJsonObject& file) {
  int count = 0;
  const QJsonObject rules = file["rules"].toObject();
  for (const QString& kind : rules.keys()) count += static_cast<int>(rules[kind].toArray().size());
  return count;
}
