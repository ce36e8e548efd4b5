// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tolmo::bridge {

// The declarative shape of one application command: its name, the arguments
// it reads (in order), whether it is answered at once on the dispatching
// thread or as a task on the worker pool, and its body.

// A record argument: a JSON object whose listed members are all strings.
struct RecordType {
  std::string name;                 // as the reader names it: "struct " + name
  std::vector<std::string> fields;  // required string members, in order
};

struct StringType {};

// Any JSON number (integer or floating point); the body judges its range.
struct NumberType {};

using ArgType = std::variant<StringType, NumberType, RecordType>;

struct ArgumentDef {
  std::string key;
  ArgType type;
};

enum class Runs { AtOnce, Task };

// Arguments after reading: one value per ArgumentDef, in the same order, each
// already checked against its type (a string, or an object whose record
// fields are strings, or a number).
using ArgList = std::vector<Json>;

// A command body. Runs on the dispatching thread for Runs::AtOnce, on a
// worker pool thread for Runs::Task. Its error is the rejection text.
using CommandBody = std::function<Result<Json>(const ArgList&)>;

struct CommandDef {
  std::string name;
  std::vector<ArgumentDef> args;
  Runs runs;
  CommandBody body;
};

using CommandTable = std::vector<CommandDef>;

// The payload of one call: a JSON value (normally an object), or raw bytes.
struct BytesPayload {
  std::string bytes;
};
using CallPayload = std::variant<Json, BytesPayload>;

// Reads the arguments of `command` from `payload`, in order; the first failure
// gives the full rejection text ("invalid args `k` for command `c`: ...").
Result<ArgList> read_arguments(const CommandDef& command, const CallPayload& payload);

}  // namespace tolmo::bridge
