// The fixture of the agent drivers' turn tests: turns started as the relay starts them, on the
// scripted fake agent under the program name a catalogue entry looks for along the search path,
// started directly or under the sandbox tool with the provider profile.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/build_settings.hpp"
#include "engine/catalogue.hpp"
#include "engine/turns.hpp"
#include "platform/proc/proc.hpp"
#include "test_support.hpp"

namespace quorvel::providers::testing {

enum class Mode { Direct, Sandboxed };

inline std::string mode_name(const ::testing::TestParamInfo<Mode>& param) {
  return param.param == Mode::Direct ? "Direct" : "Sandboxed";
}

class AgentTurnTest : public ::testing::TestWithParam<Mode> {
 protected:
  // The fake agent as `program` in bin/, recording to `record` (a file in a folder the entry
  // may write, the program's own folders being the only ones besides its scratch folder).
  void start(std::string_view program, std::vector<ProviderEntry> catalogue, std::filesystem::path record,
             const std::filesystem::path& fake_agent) {
    fake_.emplace(folder_.path() / "bin", program, fake_agent);
    configure(std::move(catalogue), std::move(record));
  }
  // The same for programs of their own (no fake agent), which write `record` themselves.
  void configure(std::vector<ProviderEntry> catalogue, std::filesystem::path record) {
    record_ = std::move(record);
    std::filesystem::create_directories(record_.parent_path());
    folder_.host.search_path = (folder_.path() / "bin").string() + ":/usr/bin:/bin";
    folder_.host.environment = {{"LANG", "C.UTF-8"}, {"HOME", folder_.host.home}};
    if (GetParam() == Mode::Sandboxed) {
      folder_.host.launch_mode = SandboxExecMode{std::string(base::build::kSandboxToolPath)};
    }
    folder_.set_catalogue(std::move(catalogue));
  }

  // The events of one turn on `script`; `cancel_at_first_delta` cancels the turn there, once
  // the program and what it started have been noted in tree_.
  std::vector<std::string> run(const std::string& provider, const std::string& script,
                               const std::vector<ChatMessage>& messages,
                               std::string model = "default", bool cancel_at_first_delta = false) {
    std::filesystem::remove(record_);
    if (fake_) fake_->script("record " + record_.string() + "\n" + script);
    auto recorder = std::make_shared<TurnRecorder>();
    auto id = runtime_.block_on(
        start_turn_on_task(folder_.engine, provider, std::move(model), messages, TurnRecorder::sink(recorder)));
    EXPECT_TRUE(id && *id) << "not started";
    if (cancel_at_first_delta) {
      EXPECT_TRUE(recorder->wait_events(1));
      for (const int pid : started_pids()) {
        // A program that ran before this one (Codex's listing) is gone already.
        if (auto seen = platform::proc::read_process(pid)) tree_.push_back(*seen);
      }
      cancel_local_turn(*folder_.engine.turns, **id);
    }
    EXPECT_TRUE(recorder->wait_final());
    EXPECT_EQ(recorder->after_final, 0);
    EXPECT_EQ(folder_.engine.turns->size(), 0U);
    return describe(recorder->snapshot());
  }
  [[nodiscard]] std::string record() const { return read_file(record_); }
  // The processes the turn's programs noted in the record as theirs.
  [[nodiscard]] virtual std::vector<int> started_pids() const {
    std::vector<int> pids;
    for (const char* key : {"pid", "orphan"}) {
      for (const std::string& pid : record_values(record(), key)) pids.push_back(std::stoi(pid));
    }
    return pids;
  }

  TestFolder folder_;
  std::optional<FakeAgent> fake_;
  std::filesystem::path record_;
  std::vector<platform::proc::ProcessEntry> tree_;
  base::async::Runtime runtime_{{.task_threads = 2}};
};

}  // namespace quorvel::providers::testing
