// args.cpp - tokenising command lines into SysArgList, option lookups.
// A list is one heap block: the record, its three pointer arrays, then the
// text, so that freeing it is one delete and a half-built list never leaks.
#include "foundation/args.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/chartab.h"
#include "platform/pf_sysinfo.h"

namespace {

// Turns a command line, given as one text or as an argument vector, into a SysArgList of plain
// arguments and named options, and answers lookups in it. Both parsers first make a vector of
// tokens, put the module name (if any) in place of token 0 and pass it to Build, which sorts and
// copies the tokens. SysArgGet and SysArgOption use the process-wide list when given a null list;
// until SysArgInit has succeeded, or after SysArgFree, such lookups return 0.
SysArgList* gProcessList = nullptr;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "/WORD" or "/WORD=...": WORD one or more ASCII letters or digits.
bool IsSlashOption(const std::string& t) {
  if (t.size() < 2 || t[0] != '/') return false;
  size_t i = 1;
  while (i < t.size() && IsAsciiAlnum(t[i])) ++i;
  // The word must end the token or meet '=': "/log=x" is an option, while "/usr/bin" stops at its
  // second slash and stays an argument, as does a lone "/".
  return i > 1 && (i == t.size() || t[i] == '=');
}

// A leading '-' is enough, so "-5" counts as an option named "5" and "-" as one with an empty
// name.
bool IsOption(const std::string& t) { return (!t.empty() && t[0] == '-') || IsSlashOption(t); }

// Tokens of a command-line text, quotes removed.
std::vector<std::string> Tokenise(const char* line, bool comma) {
  std::vector<std::string> out;
  if (line == nullptr) return out;
  const char* p = line;
  for (;;) {
    while (IsBlank(*p) || (comma && *p == ',')) ++p;
    if (*p == '\0') break;
    std::string tok;
    bool inQuote = false;
    for (; *p != '\0'; ++p) {
      // A quote toggles the state anywhere in a token: a"b c"d gives the one token ab cd. An
      // unclosed quote runs to the end of the line.
      if (*p == '"') {
        inQuote = !inQuote;
        continue;
      }
      if (!inQuote && (IsBlank(*p) || (comma && *p == ','))) break;
      tok.push_back(*p);
    }
    out.push_back(std::move(tok));   // "" gives an empty token, as typed
  }
  return out;
}

size_t AlignUp(size_t n) { return (n + alignof(char*) - 1) / alignof(char*) * alignof(char*); }

// Lays the tokens out in one block; token 0 is argument 0 whatever it is.
SysArgList* Build(const std::vector<std::string>& tokens) {
  // First pass: the counts fix the array sizes, so its option test must match the one in the
  // filling pass below, or the arrays would overrun. For "prog", "-a=1", "x" it finds 2 arguments,
  // 1 option and 1+5+5+2 = 13 text bytes.
  uint32_t nArgs = 0, nOpts = 0;
  size_t textBytes = 1;   // the closing '\n'
  for (size_t i = 0; i < tokens.size(); ++i) {
    textBytes += tokens[i].size() + 1;
    if (i > 0 && IsOption(tokens[i]))
      ++nOpts;
    else
      ++nArgs;
  }
  // Rounded up so that the pointer arrays behind the record are aligned; the text comes last
  // because it needs no alignment.
  const size_t head = AlignUp(sizeof(SysArgList));
  const size_t arrays = (size_t(nArgs) + 2 * size_t(nOpts)) * sizeof(char*);
  char* block = new (std::nothrow) char[head + arrays + textBytes];
  if (block == nullptr) return nullptr;

  SysArgList* l = new (block) SysArgList{};
  char** ptrs = reinterpret_cast<char**>(block + head);
  l->args = ptrs;
  l->optNames = ptrs + nArgs;
  l->optValues = ptrs + nArgs + nOpts;
  l->text = block + head + arrays;
  l->textSize = uint32_t(textBytes);

  char* at = l->text;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    std::memcpy(at, t.data(), t.size());
    at[t.size()] = '\0';
    if (i > 0 && IsOption(t)) {
      char* name = at + 1;   // past '-' or '/'
      // Cuts at the first '=' only: "-a=b=c" gives name "a" and value "b=c". Without '=' the value
      // stays null, while "-a=" gives an empty one.
      char* eq = std::strchr(name, '=');
      l->optNames[l->optCount] = name;
      l->optValues[l->optCount] = nullptr;
      if (eq != nullptr) {
        *eq = '\0';
        l->optValues[l->optCount] = eq + 1;
      }
      ++l->optCount;
    } else {
      l->args[l->argCount++] = at;
    }
    at += t.size() + 1;
  }
  *at = '\n';
  return l;
}

// Case-insensitive through the program's upper-case table.
bool SameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // The cast keeps characters above 127 from becoming negative table indexes where char is
    // signed.
    unsigned char x = kSysChUpper[static_cast<unsigned char>(*a)];
    unsigned char y = kSysChUpper[static_cast<unsigned char>(*b)];
    if (x != y) return false;
    if (x == 0) return true;
  }
}

void Clear(char* buf, uint32_t size) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
}

}  // namespace

SysArgList* SysArgParse(const char* moduleName, const char* line, int comma) {
  try {
    std::vector<std::string> tokens = Tokenise(line, comma != 0);
    if (moduleName != nullptr) {
      if (tokens.empty())
        tokens.emplace_back(moduleName);
      else
        tokens[0] = moduleName;
    }
    return Build(tokens);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

SysArgList* SysArgFromVector(const char* moduleName, int argc, const char* const* argv,
                             int comma) {
  try {
    std::vector<std::string> tokens;
    for (int i = 0; i < argc && argv != nullptr; ++i) {
      const char* a = argv[i] != nullptr ? argv[i] : "";
      if (i == 0 || comma == 0) {
        tokens.emplace_back(a);
        continue;
      }
      // The shell already removed the quotes, so every comma separates.
      const char* p = a;
      for (;;) {
        const char* c = std::strchr(p, ',');
        size_t n = c != nullptr ? size_t(c - p) : std::strlen(p);
        // Empty pieces are dropped, so "a,,b" gives two tokens and an empty argument none; without
        // comma splitting an empty argument is kept.
        if (n > 0) tokens.emplace_back(p, n);
        if (c == nullptr) break;
        p = c + 1;
      }
    }
    if (moduleName != nullptr) {
      if (tokens.empty())
        tokens.emplace_back(moduleName);
      else
        tokens[0] = moduleName;
    }
    return Build(tokens);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void SysArgListFree(SysArgList* list) {
  if (list == nullptr) return;
  // The record was made by placement new inside a char array, so it is destroyed by hand and the
  // block then freed as the char array it was allocated as.
  list->~SysArgList();
  delete[] reinterpret_cast<char*>(list);
}

int SysArgInit(int comma) {
  char module[4096];
  std::vector<std::string> argv;
  try {
    if (PfProcessArgs(&argv) < 0) return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const bool haveModule = PfModuleFileName(module, sizeof module) > 0;
  std::vector<const char*> ptrs;
  try {
    // These pointers borrow the strings in argv, which must stay unchanged until Build has copied
    // them.
    for (const std::string& a : argv) ptrs.push_back(a.c_str());
  } catch (const std::bad_alloc&) {
    return 0;
  }
  SysArgList* l = SysArgFromVector(haveModule ? module : nullptr, int(ptrs.size()), ptrs.data(),
                                   comma);
  if (l == nullptr) return 0;
  // The old list is freed only once the new one exists, so a failed call leaves the previous list
  // in use.
  SysArgListFree(gProcessList);
  gProcessList = l;
  return 1;
}

void SysArgFree() {
  SysArgListFree(gProcessList);
  gProcessList = nullptr;
}

int SysArgGet(const SysArgList* list, int index, char* buf, uint32_t size) {
  if (list == nullptr) list = gProcessList;
  Clear(buf, size);
  if (list == nullptr || buf == nullptr || index < 0 || uint32_t(index) >= list->argCount) return 0;
  const char* a = list->args[index];
  size_t n = std::strlen(a);
  // The terminator must fit too: 4 characters need a size of 5. A longer argument is not
  // truncated; buf stays empty and the result is 0.
  if (n >= size) return 0;
  std::memcpy(buf, a, n + 1);
  return 1;
}

int SysArgOption(const SysArgList* list, const char* name, char* buf, uint32_t size) {
  if (list == nullptr) list = gProcessList;
  Clear(buf, size);
  if (list == nullptr || name == nullptr) return 0;
  for (uint32_t i = 0; i < list->optCount; ++i) {
    // The first option of that name wins; later duplicates are never reached.
    if (!SameName(list->optNames[i], name)) continue;
    const char* v = list->optValues[i];
    if (buf != nullptr && v != nullptr) {
      size_t n = std::strlen(v);
      if (n > 0 && v[0] == '"') {
        ++v;
        --n;
      }
      // The length is tested again because the value may have been a single quote, which the step
      // above already reduced to nothing.
      if (n > 0 && v[n - 1] == '"') --n;
      if (n > 0 && n < size) {
        std::memcpy(buf, v, n);
        buf[n] = '\0';
      }
    }
    // 1 says that the option is present, not that a value was copied: buf stays empty when the
    // value is missing, empty or too long. A null buf therefore serves as a pure presence test.
    return 1;
  }
  return 0;
}

int SysArgEnv(const char* name, char* buf, uint32_t size, int upper) {
  Clear(buf, size);
  if (buf == nullptr) return 0;
  const char* v = PfEnvGet(name);
  if (v == nullptr) return 0;
  size_t n = std::strlen(v);
  if (n >= size) return 0;
  std::memcpy(buf, v, n + 1);
  // Conversion and upper-casing work on the copy in buf, leaving the environment's own string
  // untouched.
  SysStrConvOem(buf);
  if (upper != 0) SysStrUpper(buf);
  return 1;
}
