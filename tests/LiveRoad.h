// Copyright (c) 2026 The orbcam-debug Authors.
//
// The live road between processes, for its tests: camdebug run as a tool,
// camdebug -S as a child process that serves, and fake servers in the test
// process for the replies a real one never sends.

#ifndef ORBCAM_TESTS_LIVEROAD_H_
#define ORBCAM_TESTS_LIVEROAD_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <orbcam/debug/DebugWire.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

extern char** environ;

namespace orbcam::testing::live {

namespace wire = orbcam::debug::wire;

// What a run of camdebug left: its exit status (128 + the signal that
// ended it), its stdout and stderr, and how long it took.
struct ToolRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// `word` as one word of a shell line.
inline std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The program as a shell line runs it: under an emulator for a cross build.
inline std::string camdebugCommand() {
  return orbcam::testing::emulatorPrefix() + shellQuoted(CAMDEBUG_PATH);
}

// Runs the shell `line` with camdebug's endpoints in `directory` and the
// library's property file unset, and collects what it left. The one way the
// tests run camdebug as a tool.
inline ToolRun runLine(const std::string& directory, const std::string& line) {
  static std::atomic<int> counter{0};
  const std::string base = ::testing::TempDir() + "camdebug_run_" + std::to_string(::getpid()) +
                           "_" + std::to_string(++counter);
  const std::string command =
      "( export ORBCAM_PROPERTIES= ORBCAM_DEBUG_DIR=" + shellQuoted(directory) + "; " + line +
      "\n) > " + shellQuoted(base + ".out") + " 2> " + shellQuoted(base + ".err");
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  ToolRun run;
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = orbcam::testing::readWholeFile(base + ".out");
  run.err = orbcam::testing::readWholeFile(base + ".err");
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return run;
}

// A shell line in which CAMDEBUG stands for the program.
inline ToolRun shell(const std::string& directory, std::string line) {
  const std::string program = camdebugCommand();
  for (size_t at = line.find("CAMDEBUG"); at != std::string::npos;
       at = line.find("CAMDEBUG", at + program.size())) {
    line.replace(at, 8, program);
  }
  return runLine(directory, line);
}

// camdebug with `arguments`, split into words by the shell.
inline ToolRun camdebug(const std::string& directory, const std::string& arguments) {
  return runLine(directory, camdebugCommand() + " " + arguments);
}

// What a shell line puts before camdebug (variables) and after it
// (redirections).
struct Shell {
  std::string before;
  std::string after;
};

// camdebug with each of `arguments` as one word, whatever it holds.
inline ToolRun camdebugWords(const std::string& directory,
                             const std::vector<std::string>& arguments, const Shell& around = {}) {
  std::string line = around.before + " " + camdebugCommand();
  for (const std::string& argument : arguments) line += " " + shellQuoted(argument);
  return runLine(directory, line + " " + around.after);
}

// Attach times differ between processes; everything else must not.
inline std::string maskTimes(const std::string& text) {
  static const std::regex time(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)");
  return std::regex_replace(text, time, "<time>");
}

// camdebug -S as a child process: started with `arguments`, stopped by
// SIGTERM.
class Server {
 public:
  // `err`, when not -1, becomes its stderr.
  Server(const std::string& directory, const std::vector<std::string>& arguments, int err = -1) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> words = orbcam::testing::emulatorWords();
    words.insert(words.end(), {CAMDEBUG_PATH, "-S"});
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = {"ORBCAM_DEBUG_DIR=" + directory, "ORBCAM_PROPERTIES="};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string entry = *variable;
      if (entry.rfind("ORBCAM_DEBUG_DIR=", 0) != 0 && entry.rfind("ORBCAM_PROPERTIES=", 0) != 0) {
        environment.push_back(entry);
      }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    const int spawned = ::posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      mPid = -1;
      ::close(out[0]);
      return;
    }
    // Its first line is the socket path, once it serves.
    std::string line;
    char c = 0;
    pollfd entry{out[0], POLLIN, 0};
    while (::poll(&entry, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    mOut = out[0];
    mSocket = line;
  }

  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops it with SIGTERM; returns its exit status.
  int stop(int signal = SIGTERM) {
    if (mPid > 0) {
      ::kill(mPid, signal);
      int status = 0;
      ::waitpid(mPid, &status, 0);
      mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      mPid = -1;
    }
    if (mOut >= 0) ::close(mOut);
    mOut = -1;
    return mStatus;
  }

  pid_t pid() const { return mPid; }
  std::string pidText() const { return std::to_string(mPid); }
  const std::string& socket() const { return mSocket; }

 private:
  pid_t mPid = -1;
  int mOut = -1;
  int mStatus = -1;
  std::string mSocket;
};

// Reads one request from `client`; false when it sent none, or a bad one.
inline bool readRequest(int client, wire::Request* request) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  while (true) {
    const auto decoded = wire::decodeRequest(bytes.data(), bytes.size(), request);
    if (decoded.status != wire::DecodeStatus::kIncomplete) {
      return decoded.status == wire::DecodeStatus::kComplete;
    }
    const ssize_t got = ::recv(client, chunk, sizeof(chunk), 0);
    if (got <= 0) return false;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

// Sends all of `bytes`; false when the client went away.
inline bool sendAll(int client, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A server that answers one command with `reply`, then closes; or, with
// `answer`, lets it write the reply to the connection. The listing the
// client asks for first, to count the debuggees, gets `debuggees` records
// named `name`.
class FakeServer {
 public:
  FakeServer(const std::string& path, std::string reply, int debuggees = 0,
             const std::string& name = "fake")
      : FakeServer(path, std::move(reply), {}, debuggees, name) {}
  FakeServer(const std::string& path, std::function<void(int)> answer, int debuggees = 0)
      : FakeServer(path, "", std::move(answer), debuggees, "fake") {}

 private:
  FakeServer(const std::string& path, std::string reply, std::function<void(int)> answer,
             int debuggees, const std::string& name)
      : mPath(path), mReply(std::move(reply)), mAnswer(std::move(answer)) {
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(mFd, 4), 0);
    mThread = std::thread([this, debuggees, name] {
      while (true) {
        const int client = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        wire::Request request;
        if (readRequest(client, &request) && request.kind == wire::RequestKind::kListing) {
          std::string listing;
          for (int i = 0; i < debuggees; ++i) listing += wire::encodeDebuggee(0, 0, 0, name);
          listing += wire::encodeFinal(0, 0);
          ::send(client, listing.data(), listing.size(), MSG_NOSIGNAL);
          ::close(client);
          continue;
        }
        if (mAnswer) mAnswer(client);
        ::send(client, mReply.data(), mReply.size(), MSG_NOSIGNAL);
        // With nothing to say it holds the connection open, as a stuck
        // server does.
        if (!mReply.empty() || mAnswer) {
          ::shutdown(client, SHUT_WR);
        } else {
          pollfd entry{client, POLLIN, 0};
          ::poll(&entry, 1, 30000);
        }
        ::close(client);
        return;
      }
    });
  }

 public:
  ~FakeServer() {
    ::shutdown(mFd, SHUT_RDWR);
    mThread.join();
    ::close(mFd);
    ::unlink(mPath.c_str());
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

 private:
  std::string mPath;
  std::string mReply;
  std::function<void(int)> mAnswer;
  int mFd = -1;
  std::thread mThread;
};

// The largest resident size, in KiB, of camdebug run with `arguments`, its
// output discarded; -1 when it did not exit with status 0.
inline long camdebugMaxResidentKiB(std::vector<std::string> arguments) {
  // Under an emulator (a cross build) the emulator runs camdebug, and its own
  // memory counts too.
  arguments.insert(arguments.begin(), CAMDEBUG_PATH);
  const std::vector<std::string> emulator = orbcam::testing::emulatorWords();
  arguments.insert(arguments.begin(), emulator.begin(), emulator.end());
  std::vector<char*> argv;
  for (std::string& word : arguments) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // AddressSanitizer keeps freed memory in quarantine, 256 MiB of it by
  // default, which would count as resident: a small one here.
  std::string sanitizer = "ASAN_OPTIONS=";
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    if (entry.rfind(sanitizer, 0) == 0) {
      sanitizer = entry + ":";
    } else {
      environment.push_back(entry);
    }
  }
  environment.push_back(sanitizer + "quarantine_size_mb=16");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

}  // namespace orbcam::testing::live

#endif  // ORBCAM_TESTS_LIVEROAD_H_
