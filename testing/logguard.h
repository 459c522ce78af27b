// logguard.h - the guard that every test with a running server applies
// when it ends: the server's logs hold no line the test did not provoke.
// A line counts as unexpected when it is of category INTERNAL (the server
// found itself in a state it must never reach) or of an aborting code (a
// request was ended by an error), unless the test named one of its codes
// as provoked on purpose. A sanitizer report in a captured stderr counts
// as well: a server process that a test started reports there, not in the
// test's own output.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The unexpected lines of one error-log text (lines end with CR LF).
std::vector<std::string> TestLogUnexpected(const std::string& logText,
                                           const std::set<uint32_t>& allowed);

// Every "*.err" file below dir (any depth) through TestLogUnexpected, and
// every file of stderrFiles searched for sanitizer reports; each finding as
// "<file>: <line>".
std::vector<std::string> TestLogUnexpectedIn(const std::string& dir,
                                             const std::set<uint32_t>& allowed,
                                             const std::vector<std::string>& stderrFiles = {});

// Fails the running test once for each finding of TestLogUnexpectedIn.
void TestExpectCleanLogs(const std::string& dir, const std::set<uint32_t>& allowed,
                         const std::vector<std::string>& stderrFiles = {});
