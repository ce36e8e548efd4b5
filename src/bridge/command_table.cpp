// SPDX-License-Identifier: MIT
#include "bridge/command_table.h"

#include "base/json_kind.h"

namespace tolmo::bridge {
namespace {

struct TypeChecker {
  const Json& value;

  Result<void> operator()(const StringType&) const {
    if (!value.is_string()) return Err(invalid_type_text(value, "a string"));
    return {};
  }

  Result<void> operator()(const NumberType&) const {
    if (!value.is_number()) return Err(invalid_type_text(value, "a number"));
    return {};
  }

  Result<void> operator()(const RecordType& record) const {
    if (!value.is_object()) return Err(invalid_type_text(value, "struct " + record.name));
    // Members are judged in the order the caller wrote them, then missing
    // ones in the record's own order.
    for (const auto& [key, member] : value.items()) {
      for (const auto& field : record.fields) {
        // Members the record does not list match no field here and are let through whatever their
        // type.
        if (key == field && !member.is_string()) return Err(invalid_type_text(member, "a string"));
      }
    }
    for (const auto& field : record.fields) {
      if (!value.contains(field)) return Err(missing_field_text(field));
    }
    return {};
  }
};

std::string invalid_args(const std::string& key, const std::string& command,
                         const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

}  // namespace

Result<ArgList> read_arguments(const CommandDef& command, const CallPayload& payload) {
  ArgList values;
  values.reserve(command.args.size());
  for (const auto& arg : command.args) {
    // Tested inside the loop, so a command without arguments accepts a bytes payload too.
    if (std::holds_alternative<BytesPayload>(payload)) {
      return Err(invalid_args(arg.key, command.name,
                              "command " + command.name + " expected a value for key " + arg.key +
                                  " but the IPC call used a bytes payload"));
    }
    const Json& object = std::get<Json>(payload);
    auto member = object.is_object() ? object.find(arg.key) : object.end();
    // A payload that is no object is reported as a missing key; the kind is tested first, so
    // `member` is used only when it came from find().
    if (!object.is_object() || member == object.end()) {
      return Err(invalid_args(arg.key, command.name,
                              "command " + command.name + " missing required key " + arg.key));
    }
    if (auto checked = std::visit(TypeChecker{*member}, arg.type); !checked) {
      return Err(invalid_args(arg.key, command.name, checked.error()));
    }
    values.push_back(*member);
  }
  return values;
}

}  // namespace tolmo::bridge
