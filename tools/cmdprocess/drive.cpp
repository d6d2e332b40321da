// `cmdprocess drive`: one command a line (at most kMaxDriveLineBytes) from standard input; each
// result, every status event and a summary of every frame on standard output.
#include <chrono>
#include <cstdio>
#include <thread>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "play.h"

namespace cmdtool {
namespace {

// Splits a line into words; "double quotes" keep spaces inside one word.
std::vector<std::string> Words(const std::string& line) {
  // Quotes toggle anywhere in a word, so a"b c"d gives the single word ab cd. A quote cannot be
  // escaped, and an unclosed one runs to the end of the line.
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char ch : line) {
    if (ch == '"') {
      quoted = !quoted;
      // Set even when nothing stands between the quotes, so that "" yields an empty word instead
      // of vanishing.
      any = true;
    } else if (!quoted && (ch == ' ' || ch == '\t' || ch == '\r')) {
      // Runs of blanks yield no empty words, and the \r of a CRLF line goes the same way.
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += ch;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

bool ToInt(const std::string& s, int32_t* out) {
  char* end = nullptr;
  // Base 0 reads 0x10 as 16 and 010 as 8.
  long v = std::strtol(s.c_str(), &end, 0);
  // An empty string leaves end at its NUL and would pass as 0, hence its own test. *out changes
  // only on success.
  if (s.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// After kTooLong the whole line has been consumed, so reading can go on; kEnd means that not one
// byte was left.
enum class LineRead { kLine, kTooLong, kEnd };

// The next line of `in` without its '\n', or as much of it as is kept.
LineRead ReadLine(std::istream& in, std::string* line) {
  line->clear();
  std::streambuf* buf = in.rdbuf();
  bool any = false, tooLong = false;
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      // A last line without '\n' still counts as a line; the call after it returns kEnd.
      return !any ? LineRead::kEnd : tooLong ? LineRead::kTooLong : LineRead::kLine;
    }
    any = true;
    if (c == '\n') return tooLong ? LineRead::kTooLong : LineRead::kLine;
    // Excess bytes are read and dropped, so that the tail of a long line is not taken for the next
    // command.
    if (line->size() < kMaxDriveLineBytes) {
      line->push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
}

}  // namespace

// Returns 0 when no line gave an error, 1 when some did, 2 when the sandbox could not be applied,
// or the code MakeController set when it gave no controller.
int Drive(const std::string& child, bool sandbox, const std::vector<std::string>& grants) {
  State().printStatus.store(true);
  int exitCode = 0;
  ktCmdProcess* c = MakeController(child, &exitCode);
  if (c == nullptr) return exitCode;
  // Done before the first command is read, so that a failure here runs none of them.
  if (sandbox && !ApplySandbox(c, grants)) {
    State().controller.store(nullptr);
    c->Release();
    return 2;
  }

  std::string line;
  int errors = 0;
  for (LineRead r; (r = ReadLine(std::cin, &line)) != LineRead::kEnd;) {
    if (r == LineRead::kTooLong) {
      ++errors;
      PrintLine(line.substr(0, 32) + "... -> error: a command line holds at most " +
                std::to_string(kMaxDriveLineBytes) + " bytes");
      continue;
    }
    std::vector<std::string> w = Words(line);
    if (w.empty() || w[0][0] == '#') continue;
    const std::string& cmd = w[0];
    int32_t n = 0;
    std::string result;
    if (cmd == "quit" || cmd == "exit") {
      break;
    } else if (cmd == "open" && (w.size() == 2 || w.size() == 4)) {
      // Three words, as in "open PATH 5", fit no branch and end as an unknown command.
      int32_t v1 = 0, v2 = 0;
      if (w.size() == 4 && (!ToInt(w[2], &v1) || !ToInt(w[3], &v2))) {
        result = "error: open PATH [V1 V2] takes numbers";
      } else {
        result = std::to_string(c->Open(Widen(w[1]).c_str(), v1, 0, v2, 0));
      }
    } else if (cmd == "run" && w.size() == 1) {
      result = Bool(c->Run());
    } else if (cmd == "pause" && w.size() == 1) {
      result = Bool(c->Pause());
    } else if (cmd == "stop" && w.size() == 1) {
      result = Bool(c->Stop());
    } else if (cmd == "seek" && w.size() == 2 && ToInt(w[1], &n)) {
      result = std::to_string(c->Seek(n, 0));
    } else if (cmd == "flag" && w.size() == 2 && ToInt(w[1], &n)) {
      result = std::to_string(c->SetFlag(n != 0));
    } else if (cmd == "value" && w.size() == 2 && ToInt(w[1], &n)) {
      result = std::to_string(c->SetValue(n));
    } else if (cmd == "probe" && w.size() == 1) {
      result = Bool(c->Probe());
    } else if (cmd == "sandbox" && w.size() == 1) {
      result = sandbox ? SandboxSummary(c) : "off";
    } else if (cmd == "start" && w.size() == 1) {
      result = Bool(c->Start());
    } else if (cmd == "running" && w.size() == 1) {
      result = Bool(c->IsRunning());
    } else if (cmd == "state" && w.size() == 1) {
      result = std::to_string(c->GetState());
    } else if (cmd == "progress" && w.size() == 1) {
      result = std::to_string(c->GetProgress());
    } else if (cmd == "frames" && w.size() == 1) {
      result = std::to_string(State().frames.load());
    } else if (cmd == "wait" && w.size() == 2 && ToInt(w[1], &n)) {
      // Lets a script wait until N frames in all have come (not N more), for at most 10 s.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The count is a running total: with 100 frames in, "wait 50" returns at once. On timeout
      // the result is the smaller count reached, not an error.
      while (State().frames.load() < static_cast<uint64_t>(n) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      result = std::to_string(State().frames.load());
    } else {
      result = "error: unknown command (open PATH V1 V2, run, pause, stop, seek N, flag 0|1, "
               "value N, probe, start, running, state, progress, frames, wait N (until N frames in "
               "all), quit; see --help)";
    }
    // Only results that begin with "error" count; a false or a number from the controller leaves
    // the exit code at 0.
    if (result.rfind("error", 0) == 0) ++errors;
    PrintLine(line + " -> " + result);
  }
  // Reached by quit, exit and end of input alike.
  c->Release();
  PrintLine("released");
  return errors == 0 ? 0 : 1;
}

}  // namespace cmdtool
