// Shared fixture of the end-to-end tests: a temporary database root and a
// helper that runs the built kavex-host in it.
#ifndef KAVEX_TOOL_TESTING_E2E_FIXTURE_H_
#define KAVEX_TOOL_TESTING_E2E_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "tool/testing/subprocess_testing.h"

namespace kavex::tool::testing {

class HostE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavex-host-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::map<std::string, std::string> env() const { return {{"KBACKEND_ROCKSDB_ROOT", (dir_ / "root").string()}}; }

  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), KAVEX_HOST_EXE);
    return args;
  }

  Finished run(std::vector<std::string> args, const std::string& input = "") {
    Child child(argv(std::move(args)), env());
    child.write(input);
    return child.finish();
  }

  // Runs a command that must succeed with one line of JSON; returns it.
  nlohmann::json ok(std::vector<std::string> args) {
    const std::string shown = args.empty() ? "" : args.front();
    const Finished f = run(std::move(args));
    EXPECT_EQ(f.exit_code, 0) << shown << ": " << f.err;
    EXPECT_EQ(std::count(f.out.begin(), f.out.end(), '\n'), 1) << f.out;
    try {
      return nlohmann::json::parse(f.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << shown << ": " << e.what() << " in " << f.out;
      return nullptr;
    }
  }

  // Runs a command that must fail with `exit_code` (1 a failure, 2 a usage
  // error); returns its standard error.
  std::string fails(std::vector<std::string> args, int exit_code = 1) {
    const Finished f = run(std::move(args));
    EXPECT_EQ(f.exit_code, exit_code);
    EXPECT_EQ(f.out, "");
    return f.err;
  }

  std::filesystem::path write_file(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }

  // A running `serve` on a free loopback port, with `extra` arguments after
  // the command.
  struct Served {
    std::unique_ptr<Child> child;
    int port = 0;
  };
  Served serve(std::vector<std::string> extra = {}, std::vector<std::string> before = {}) {
    std::vector<std::string> args = std::move(before);
    args.insert(args.end(), {"serve", "--listen", "127.0.0.1:0"});
    args.insert(args.end(), extra.begin(), extra.end());
    Served served{std::make_unique<Child>(argv(std::move(args)), env()), 0};
    const auto listening = served.child->read_line();
    if (!listening) {
      ADD_FAILURE() << "serve did not start: " << served.child->finish().err;
      return served;
    }
    const std::string address = nlohmann::json::parse(*listening)["listening"];
    served.port = std::stoi(address.substr(address.rfind(':') + 1));
    return served;
  }

  std::filesystem::path dir_;
};

}  // namespace kavex::tool::testing

#endif  // KAVEX_TOOL_TESTING_E2E_FIXTURE_H_
