// SPDX-License-Identifier: MIT
#include "fixture.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tolmo::testing {
namespace fs = std::filesystem;

// Builds the test inputs by composing command lines for make_update.py, minisign and base64 and
// running them through one helper, which records a failed command as a test failure but still
// returns its output, so callers carry on. Paths and values are wrapped in single quotes first,
// with an inner quote written as '\'', so it's becomes 'it'\''s' and the shell takes the text
// literally. A key pair must be made before it can sign a file or have its id read. Two further
// helpers turn directories into plain maps and lists that tests can compare.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string shell(const std::string& command) {
  std::string output;
  // popen runs the line through sh and captures standard output only.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  // pclose waits for the command and returns a wait status, not the bare exit code: exit 1 arrives
  // as 256 on Linux. Comparing with 0 still covers both a failing exit and death by a signal.
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return output;
}

static std::string make_update_script() {
  return quoted(std::string(TOLMO_SOURCE_DIR) + "/tests/selfupdate/make_update.py");
}

void write_bundle(const fs::path& dir, const std::string& version) {
  shell("python3 " + make_update_script() + " bundle " + quoted(dir) + " " + quoted(version));
}

void write_archive(const fs::path& out, const std::string& version, const std::string& attack,
                   const std::string& grow) {
  shell("python3 " + make_update_script() + " archive " + quoted(out) + " " + quoted(version) +
        (attack.empty() ? "" : " --attack " + quoted(attack)) +
        (grow.empty() ? "" : " --grow " + quoted(grow)));
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  // The error_code overloads keep the walk from throwing; a missing root gives an empty map.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = fs::relative(it->path(), root).string();
    // Links are tested first because is_directory follows them, so a link to a folder would
    // otherwise be recorded as a folder.
    if (it->is_symlink()) {
      tree[name] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[name] = "folder";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      tree[name] = text.str();
    }
  }
  return tree;
}

std::vector<std::string> entries_starting_with(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code error;
  // Entries come in directory order, which is unspecified, so the result is not sorted.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

SigningKey make_signing_key(const fs::path& dir, const std::string& name) {
  fs::path secret = dir / (name + ".key");
  fs::path pub = dir / (name + ".pub");
  // -W creates the key without a password, so neither this command nor a later signing stops at a
  // prompt.
  shell("minisign -G -W -p " + quoted(pub) + " -s " + quoted(secret) + " >/dev/null");
  return {secret, shell("base64 -w0 " + quoted(pub))};
}

std::string key_id_of(const SigningKey& key) {
  std::string file = base64_decode(key.pubkey);
  // The id is the last word on the file's first line. With 6 digits such as 1A2B3C, 10 zeros go in
  // front; the size check keeps the unsigned subtraction from wrapping.
  std::string comment = file.substr(0, file.find('\n'));
  // minisign writes the id without leading zeros; ids are shown with all 16.
  std::string id = comment.substr(comment.find_last_of(' ') + 1);
  return std::string(id.size() < 16 ? 16 - id.size() : 0, '0') + id;
}

std::string release_comment(const std::string& version, const std::string& file_name) {
  return "version:" + version + "\tfile:" + file_name;
}

std::string sign(const SigningKey& key, const fs::path& file, const std::string& trusted_comment,
                 SignatureKind kind) {
  // The signature is written beside the file only for a moment. It is removed after encoding, so
  // the directory is left as it was and the same file can be signed again.
  fs::path signature = file.string() + ".minisig";
  std::string command =
      "minisign -S -s " + quoted(key.secret) + " -m " + quoted(file) + " -x " + quoted(signature);
  if (!trusted_comment.empty()) command += " -t " + quoted(trusted_comment);
  if (kind == SignatureKind::kLegacy) command += " -l";
  shell(command + " >/dev/null");
  std::string encoded = shell("base64 -w0 " + quoted(signature));
  fs::remove(signature);
  return encoded;
}

std::string base64_decode(const std::string& text) {
  // The input goes through a file, not the command line, so its length does not matter. The inner
  // braces close the stream, and so flush it, before base64 reads the file.
  TempDir dir;
  { std::ofstream(dir.path() / "in") << text; }
  return shell("base64 -d " + quoted(dir.path() / "in"));
}

std::string base64_encode(const std::string& bytes) {
  // Written in binary, so NUL bytes and line breaks reach base64 unchanged.
  TempDir dir;
  { std::ofstream(dir.path() / "in", std::ios::binary) << bytes; }
  return shell("base64 -w0 " + quoted(dir.path() / "in"));
}

}  // namespace tolmo::testing
