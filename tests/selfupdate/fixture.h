// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"

namespace tolmo::testing {

// Launcher bundles, update archives and minisign keys for the self-update
// tests, made by real tools (tests/selfupdate/make_update.py, minisign).
// Failures are test failures.

// Runs a shell command line; fails the test on a non-zero status and gives
// its standard output.
std::string shell(const std::string& command);
std::string quoted(const std::string& text);

// A bundle as VERSION ships it, written at `dir`.
void write_bundle(const std::filesystem::path& dir, const std::string& version);

// An update archive of VERSION; `attack` and `grow` ("FILE:BYTES") as
// make_update.py takes them, or empty.
void write_archive(const std::filesystem::path& out, const std::string& version,
                   const std::string& attack = "", const std::string& grow = "");

// Every file, folder and link under `root`, with file contents and link
// targets: equal maps mean equal trees.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root);

// Names in `dir` that start with `prefix`.
std::vector<std::string> entries_starting_with(const std::filesystem::path& dir,
                                               const std::string& prefix);

struct SigningKey {
  std::filesystem::path secret;
  std::string pubkey;  // base64 of the public-key file, as the launcher's setting holds it
};

SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name);

// The key id as the public-key file's comment names it (16 hex digits).
std::string key_id_of(const SigningKey& key);

enum class SignatureKind { kPrehashed, kLegacy };

// The trusted comment a publisher signs an update with.
std::string release_comment(const std::string& version, const std::string& file_name);

// Base64 of the minisign signature file of `file`; an empty comment leaves
// minisign's own ("timestamp:…\tfile:NAME\thashed").
std::string sign(const SigningKey& key, const std::filesystem::path& file,
                 const std::string& trusted_comment = "",
                 SignatureKind kind = SignatureKind::kPrehashed);

std::string base64_decode(const std::string& text);
std::string base64_encode(const std::string& bytes);

}  // namespace tolmo::testing
