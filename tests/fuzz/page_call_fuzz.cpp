// SPDX-License-Identifier: MIT
// Fuzzes what the page sends: the call message and the reading of its
// arguments against a table with string and record arguments. Seeds:
// tests/data/page_call/seeds (deep nesting, many keys, long names, size).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/command_table.h"
#include "host/page_call.h"

namespace {

const tolmo::bridge::CommandTable& table() {
  using namespace tolmo::bridge;
  static const CommandTable commands{
      {"login", {{"args", RecordType{"LoginArgs", {"email", "password"}}}}, Runs::Task, nullptr},
      {"store_token", {{"token", StringType{}}, {"username", StringType{}}}, Runs::Task, nullptr},
  };
  return commands;
}

}  // namespace

// Below the fuzzer's largest input, so that the size refusal is reached too.
constexpr std::size_t kSizeCap = 48 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = tolmo::host::parse_page_call(text, kSizeCap);
  if (!call) return 0;
  for (const auto& command : table()) {
    auto args = tolmo::bridge::read_arguments(command, call->payload);
    (void)tolmo::host::page_answer(args ? tolmo::Result<tolmo::Json>(tolmo::Json(*args))
                                        : tolmo::Result<tolmo::Json>(tolmo::Err(args.error())));
  }
  return 0;
}
