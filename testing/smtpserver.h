// smtpserver.h - a real SMTP server for mail tests: testing/smtpserver.py
// (Debian's aiosmtpd under /usr/bin/python3) on 127.0.0.1 with a port the
// system picks, in the given directory, for the life of the object.
// What it offers, the faults it injects and the files it writes for each
// received mail are described at the top of the script.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

class TestSmtpServer {
 public:
  explicit TestSmtpServer(const std::string& dir);
  ~TestSmtpServer();   // SIGTERM, a deadline, then SIGKILL
  TestSmtpServer(const TestSmtpServer&) = delete;
  TestSmtpServer& operator=(const TestSmtpServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }   // why it did not start
  uint16_t port() const { return port_; }

  // Replaces smtp.json (read at each new connection), atomically.
  void SetConfig(const std::string& json);
  // Waits until mail n (from 1) has been written; false after timeoutMs.
  bool WaitMail(int n, int timeoutMs = 30000) const;
  // Mails written so far.
  int MailCount() const;
  // A file of mail n ("envelope.txt", "part-1.bin", ...); "" when missing.
  std::string MailFile(int n, const std::string& name) const;
  // events.txt so far; and how many of its lines equal line.
  std::string Events() const;
  int CountEvents(const std::string& line) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

// The whole of a file, "" when it cannot be read.
std::string TestReadFile(const std::string& path);
