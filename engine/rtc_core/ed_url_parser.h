#pragma once

#include <string>

namespace kelto {
namespace zeb {

// Splits a request URL into scheme, host, port text, path, query and fragment. Missing parts stay empty.
class EdUrlParser {
 public:
  virtual ~EdUrlParser() = default;
  // A new object (the caller deletes it) filled from `url`.
  static EdUrlParser* parseUrl(const std::string& url);

  std::string raw_url;
  std::string scheme;
  std::string host_name;
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;

 private:
  void parse();
};

}  // namespace zeb
}  // namespace kelto
