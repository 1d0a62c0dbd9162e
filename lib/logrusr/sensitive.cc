// lib/logrusr/sensitive.cc: secret-looking parameter names.
#include "lib/logrusr/sensitive.h"

#include <string>

namespace nerova::logrusr {

bool IsSensitiveParam(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  const std::string_view n = lower;
  // This test has to come before the word search: "PasswordFile" contains "password" and would
  // match below, but it returns false here.
  if (n.ends_with("file") || n.ends_with("path")) {
    return false;
  }
  for (std::string_view word : {"password", "passwd", "passphrase", "token", "bearer", "secret", "credential",
                                "authorization", "cookie", "private"}) {
    if (n.find(word) != std::string_view::npos) {
      return true;
    }
  }
  // These words count only at the end of the name, so "EtcdKey" matches and "KeyUsage" does not.
  for (std::string_view suffix : {"key", "cert", "kubeconfig", "kubeconfiginline"}) {
    if (n.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace nerova::logrusr
