// Copyright (c) 2026 The orbcam-debug Authors.
//
// Runs a test of this binary in a child process, for behaviour that happens
// once per process: the library's load and its one-time start-up.
//
//   TEST(StartupChild, Retry) {
//     ORBCAM_CHILD_ONLY("Retry");
//     ...  // runs only in the child
//   }
//   TEST(StartupTest, Retry) { EXPECT_CHILD_PASSES("StartupChild.Retry", "Retry", ""); }

#ifndef ORBCAM_TESTS_CHILDPROCESS_H_
#define ORBCAM_TESTS_CHILDPROCESS_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orbcam::testing {

inline constexpr const char* kChildVariable = "ORBCAM_TEST_CHILD";

// The scenario this process runs as a child, or the empty string.
inline std::string childScenario() {
  const char* value = std::getenv(kChildVariable);  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr ? value : "";
}

// The command that runs this build's programs, with a trailing blank, for
// the front of a shell command: empty on the host, and for a cross build
// the emulator that ctest runs the tests with (ORBCAM_EMULATOR, set by
// tests/CMakeLists.txt), since the kernel may not run the target's binaries
// by itself.
inline std::string emulatorPrefix() {
  const char* value = std::getenv("ORBCAM_EMULATOR");  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr && *value != '\0' ? std::string(value) + " " : "";
}

// The same command as words, for the front of an argv: empty on the host.
inline std::vector<std::string> emulatorWords() {
  const char* value = std::getenv("ORBCAM_EMULATOR");  // NOLINT(concurrency-mt-unsafe)
  std::istringstream in(value != nullptr ? value : "");
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

struct ChildOutcome {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Runs this binary again with `arguments`, as scenario `scenario`, with a
// property file of `properties` (none when empty).
inline ChildOutcome runSelf(const std::string& arguments, const std::string& scenario,
                            const std::string& properties) {
  static int counter = 0;
  const std::string base = ::testing::TempDir() + "orbcam_child_" + std::to_string(::getpid()) +
                           "_" + std::to_string(++counter);
  std::string environment = std::string(kChildVariable) + "='" + scenario + "' ";
  if (!properties.empty()) {
    std::ofstream(base + ".properties") << properties;
    environment += "ORBCAM_PROPERTIES='" + base + ".properties' ";
  } else {
    environment += "ORBCAM_PROPERTIES= ";
  }
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return {};
  const std::string command = environment + emulatorPrefix() + "'" + self + "' " + arguments +
                              " > '" + base + ".out' 2> '" + base + ".err'";
  const int status = std::system(command.c_str());
  ChildOutcome outcome;
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = readWholeFile(base + ".out");
  outcome.err = readWholeFile(base + ".err");
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  std::remove((base + ".properties").c_str());
  return outcome;
}

// Runs the single test `testName` of this binary in a child process.
inline ChildOutcome runChildTest(const std::string& testName, const std::string& scenario,
                                 const std::string& properties) {
  return runSelf("--gtest_filter=" + testName, scenario, properties);
}

}  // namespace orbcam::testing

#define ORBCAM_CHILD_ONLY(scenario)                                 \
  do {                                                              \
    if (::orbcam::testing::childScenario() != (scenario)) {         \
      GTEST_SKIP() << "runs in a child process of its parent test"; \
    }                                                               \
  } while (false)

#define EXPECT_CHILD_PASSES(testName, scenario, properties)                \
  do {                                                                     \
    const ::orbcam::testing::ChildOutcome outcome =                        \
        ::orbcam::testing::runChildTest(testName, scenario, properties);   \
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;        \
    EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test."), std::string::npos) \
        << outcome.out << outcome.err;                                     \
  } while (false)

#endif  // ORBCAM_TESTS_CHILDPROCESS_H_
