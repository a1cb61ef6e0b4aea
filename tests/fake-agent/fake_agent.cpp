// A stand-in for the agent programs the engine drives, run from a script. The engine builds
// its children's environment from an allow list, so the orders come from a file beside the
// program: "<path the program was started as>.script". Tests link or copy this program under
// the name the catalogue looks for and write the script next to it.
//
// Script: one step a line, a verb and its text; blank lines and lines starting with "#" are
// skipped. Texts take the escapes \n \r \t \\ and \xHH, so any byte can be written.
//   when ARG      starts a section that runs when one of the arguments equals ARG ("*": always);
//                 the steps before the first section run first, then the first matching section
//   record PATH   appends its pid, working folder, arguments and environment, then everything
//                 it reads, to PATH (relative paths lie beside the script)
//   stdin         reads standard input to its end
//   recv [M]      reads one line of standard input; its "id" becomes {id}; with M, a message of
//                 another method ends the program with status 3
//   out TEXT      writes TEXT and a line feed to standard output ({id} replaced)
//   raw TEXT      the same without the line feed
//   reply JSON    writes {"id":{id},"jsonrpc":"2.0","result":JSON}
//   err TEXT      writes TEXT and a line feed to standard error
//   repeat N TEXT writes TEXT and a line feed N times
//   fill N        writes N bytes "x" without a line feed
//   sleep MS      waits
//   close         closes standard output (the program goes on)
//   orphan [session]  forks a child that sleeps until killed, in our process group or in a
//                 session of its own; its pid goes to the record as "orphan PID"
//   hang          sleeps until killed
//   exit N        ends with status N (the end of the section ends with 0)
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Step {
  std::string verb;
  std::string text;
};

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Step> read_steps(const std::string& path, const std::vector<std::string>& args) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "fake-agent: no script at " << path << "\n";
    std::exit(2);
  }
  std::vector<Step> all;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    all.push_back({line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)});
  }
  const auto first =
      std::find_if(all.begin(), all.end(), [](const Step& step) { return step.verb == "when"; });
  std::vector<Step> steps(all.begin(), first);
  for (auto at = first; at != all.end(); ++at) {
    if (at->verb != "when") continue;
    if (at->text != "*" && std::find(args.begin(), args.end(), at->text) == args.end()) continue;
    for (auto step = at + 1; step != all.end() && step->verb != "when"; ++step) steps.push_back(*step);
    break;
  }
  return steps;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::exit(5);  // the reader went away
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

class Recorder {
 public:
  void open(const std::string& path, const std::vector<std::string>& args) {
    out_.open(path, std::ios::app);
    out_ << "pid " << ::getpid() << "\n";
    std::error_code ignored;
    out_ << "cwd " << std::filesystem::current_path(ignored).string() << "\n";
    for (const std::string& arg : args) out_ << "arg " << arg << "\n";
    for (char** e = environ; *e != nullptr; ++e) out_ << "env " << *e << "\n";
    out_.flush();
  }
  void note(std::string_view what, std::string_view text) {
    if (!out_.is_open()) return;
    out_ << what << " " << text;
    if (!text.ends_with('\n')) out_ << "\n";
    out_.flush();
  }

 private:
  std::ofstream out_;
};

std::string with_id(std::string text, const std::string& id) {
  for (std::size_t at = text.find("{id}"); at != std::string::npos; at = text.find("{id}", at + id.size()))
    text.replace(at, 4, id);
  return text;
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_DFL);
  const std::string self = argv[0];
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string script = self + ".script";
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  Recorder record;
  std::string id = "null";

  for (const Step& step : read_steps(script, args)) {
    const std::string text = unescape(step.text);
    if (step.verb == "record") {
      record.open(text.starts_with('/') ? text : folder + text, args);
    } else if (step.verb == "stdin") {
      std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      record.note("stdin", all);
    } else if (step.verb == "recv") {
      std::string line;
      if (!std::getline(std::cin, line)) return 4;
      record.note("recv", line);
      const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
      const bool is_object = message.is_object();
      id = is_object && message.contains("id") ? message["id"].dump() : "null";
      if (!text.empty() && (!is_object || message.value("method", "") != text)) {
        std::cerr << "fake-agent: expected " << text << ", got " << line << "\n";
        return 3;
      }
    } else if (step.verb == "out") {
      write_all(1, with_id(text, id) + "\n");
    } else if (step.verb == "raw") {
      write_all(1, with_id(text, id));
    } else if (step.verb == "reply") {
      write_all(1, "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":" + text + "}\n");
    } else if (step.verb == "err") {
      write_all(2, text + "\n");
    } else if (step.verb == "repeat") {
      const std::size_t space = text.find(' ');
      const std::string line = text.substr(space + 1) + "\n";
      for (long i = std::stol(text.substr(0, space)); i > 0; --i) write_all(1, line);
    } else if (step.verb == "fill") {
      write_all(1, std::string(std::stoul(text), 'x'));
    } else if (step.verb == "close") {
      ::close(1);
    } else if (step.verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(text)));
    } else if (step.verb == "orphan") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (text == "session") ::setsid();
        sleep_forever();
      }
      record.note("orphan", std::to_string(pid));
    } else if (step.verb == "hang") {
      sleep_forever();
    } else if (step.verb == "exit") {
      return std::stoi(text);
    } else {
      std::cerr << "fake-agent: unknown step " << step.verb << "\n";
      return 2;
    }
  }
  return 0;
}
