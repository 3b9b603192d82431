/*
 * Chooses the directories the application stores its data in and keeps a small typed key-value
 * store in a JSON file there. The root is the one set explicitly or else comes from the
 * environment, and the other directories are derived from it on each call. UserDefaults reads its
 * file once on construction, then serves reads and writes from memory under its mutex. Changes
 * only mark it dirty; synchronize() writes the whole table to a temporary file and renames it over
 * the old one.
 */
#include "platform/container.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace plat {
namespace {

std::mutex& rootMutex() {
  // A local static is built on first use, so the root can be set even while other globals are
  // being initialized.
  static std::mutex m;
  return m;
}

std::string& rootSlot() {
  static std::string root;
  return root;
}

// Creates each prefix in turn: for "/a/b" first "/a", then "/a/b". Starting at 1 skips the leading
// slash, and a directory that already exists counts as made.
bool makeDirectories(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    if (mkdir(dir.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

void Container::setRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(rootMutex());
  // An empty root brings back the choice from the environment. To affect UserDefaults::standard()
  // this must come before its first use, which fixes the path.
  rootSlot() = root;
}

std::string Container::root() {
  {
    std::lock_guard<std::mutex> lock(rootMutex());
    if (!rootSlot().empty()) return rootSlot();
  }
  const char* data = getenv("XDG_DATA_HOME");
  // A relative value is ignored; "/data" gives "/data/quorvix".
  if (data != nullptr && data[0] == '/') return std::string(data) + "/quorvix";
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share/quorvix";
}

std::string Container::applicationSupportDirectory() { return root() + "/Library/Application Support"; }

std::string Container::preferencesDirectory() { return root() + "/Library/Preferences"; }

std::string Container::cachesDirectory() { return root() + "/Library/Caches"; }

UserDefaults& UserDefaults::standard() {
  // Never destroyed, so the destructor's save does not run for it; changes reach the disk only
  // through synchronize().
  static UserDefaults* defaults = new UserDefaults(Container::preferencesDirectory() + "/defaults.json");
  return *defaults;
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) { load(); }

UserDefaults::~UserDefaults() { synchronize(); }

// Runs from the constructor, before another thread can hold the object, and so takes no lock. A
// missing or malformed file leaves the store empty.
void UserDefaults::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  rapidjson::Document doc;
  // The iterative parser keeps its state off the call stack, so deep nesting in the file does not
  // cause deep recursion.
  doc.Parse<rapidjson::kParseIterativeFlag>(json.c_str(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    const std::string key(it->name.GetString(), it->name.GetStringLength());
    if (it->value.IsString()) {
      values_[key] = Value{Value::Kind::Text, std::string(it->value.GetString(), it->value.GetStringLength()), 0};
    } else if (it->value.IsBool()) {
      values_[key] = Value{Value::Kind::Boolean, "", it->value.GetBool() ? 1 : 0};
    } else if (it->value.IsInt64()) {
      values_[key] = Value{Value::Kind::Integer, "", it->value.GetInt64()};
    }
  }
}

void UserDefaults::setString(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = Value{Value::Kind::Text, value, 0};
  dirty_ = true;
}

void UserDefaults::setInteger(const std::string& key, int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = Value{Value::Kind::Integer, "", value};
  dirty_ = true;
}

void UserDefaults::setBool(const std::string& key, bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = Value{Value::Kind::Boolean, "", value ? 1 : 0};
  dirty_ = true;
}

void UserDefaults::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The erase comes first so that it runs even when the store is already dirty; removing an absent
  // key does not cause a write.
  dirty_ = values_.erase(key) > 0 || dirty_;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  // A value of another kind reads as absent; nothing is converted between kinds.
  if (it == values_.end() || it->second.kind != Value::Kind::Text) return std::nullopt;
  return it->second.text;
}

int64_t UserDefaults::integer(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  return it != values_.end() && it->second.kind == Value::Kind::Integer ? it->second.number : 0;
}

bool UserDefaults::boolean(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  return it != values_.end() && it->second.kind == Value::Kind::Boolean && it->second.number != 0;
}

bool UserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With nothing changed since the last save, the file is not touched or created.
  if (!dirty_) return true;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  for (const auto& entry : values_) {
    writer.Key(entry.first.c_str(), static_cast<rapidjson::SizeType>(entry.first.size()));
    switch (entry.second.kind) {
      case Value::Kind::Text:
        writer.String(entry.second.text.c_str(), static_cast<rapidjson::SizeType>(entry.second.text.size()));
        break;
      case Value::Kind::Integer:
        writer.Int64(entry.second.number);
        break;
      case Value::Kind::Boolean:
        writer.Bool(entry.second.number != 0);
        break;
    }
  }
  writer.EndObject();

  const size_t slash = path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeDirectories(path_.substr(0, slash))) return false;
  // The temporary file sits beside the target because rename() replaces a file atomically only
  // within one file system.
  std::string tmpl = path_ + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // mode 0600
  if (fd < 0) return false;
  const char* data = buffer.GetString();
  size_t left = buffer.GetSize();
  bool ok = fchmod(fd, 0600) == 0;
  while (ok && left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes no bytes counts as a failure, or the loop could spin forever.
    ok = n > 0;
    if (ok) {
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // close() stands first so the descriptor is released even after an earlier failure.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(name.data(), path_.c_str()) == 0;
  if (!ok) {
    unlink(name.data());
    return false;
  }
  // Cleared only after the rename, so a failed save stays pending and the next call tries again.
  dirty_ = false;
  return true;
}

}  // namespace plat
