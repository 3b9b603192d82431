#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace plat {

// The application's own directories. The root is $XDG_DATA_HOME/quorvix (or
// ~/.local/share/quorvix) unless the host sets one.
class Container {
 public:
  static void setRoot(const std::string& root);  // empty returns to the default
  static std::string root();
  // <root>/Library/Application Support
  static std::string applicationSupportDirectory();
  // <root>/Library/Preferences
  static std::string preferencesDirectory();
  // <root>/Library/Caches
  static std::string cachesDirectory();
};

// Small settings of text, integer and boolean values in one JSON file of mode 0600, read when
// opened and written whole, atomically, by synchronize().
class UserDefaults {
 public:
  // The shared defaults at <preferences>/defaults.json, opened on first use.
  static UserDefaults& standard();
  explicit UserDefaults(std::string path);
  ~UserDefaults();

  void setString(const std::string& key, const std::string& value);
  void setInteger(const std::string& key, int64_t value);
  void setBool(const std::string& key, bool value);
  void remove(const std::string& key);
  std::optional<std::string> string(const std::string& key) const;
  // 0 / false when missing or of another kind.
  int64_t integer(const std::string& key) const;
  bool boolean(const std::string& key) const;

  // Writes through a temporary file and a rename; false when the file cannot be written.
  bool synchronize();

 private:
  struct Value {
    enum class Kind { Text, Integer, Boolean } kind;
    std::string text;
    int64_t number = 0;
  };
  void load();

  std::string path_;
  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;
  bool dirty_ = false;
};

}  // namespace plat
